#include "runtime/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace kelvora {

namespace {

// Decimal exponents written without an exponent part: from 1e-4 (four leading zeros read
// easily) up to just below 1e16, below which every whole number is a double and its digits
// are all significant.
constexpr int kFirstPlainExponent = -4;
constexpr int kLastPlainExponent = 15;

char* put_text(char* out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
}

// The decimal exponent of a scientific text "d[.ddd]e±XX" whose exponent part starts at `e`.
int exponent_of(const char* e, const char* end) {
  const bool negative = e[1] == '-';
  int exponent = 0;
  std::from_chars(e + 2, end, exponent);
  return negative ? -exponent : exponent;
}

// Rewrites the scientific text [begin, e) × 10^exponent without an exponent: the same
// digits, so the text reads back to the same double.
char* put_plain(char* out, const char* begin, const char* e, int exponent) {
  if (*begin == '-') *out++ = *begin++;
  char digits[kNumberTextCapacity];
  char* const digits_end = std::copy_if(begin, e, digits, [](char ch) { return ch != '.'; });
  const long count = digits_end - digits;
  if (exponent < 0) {
    out = put_text(out, "0.");
    out = std::fill_n(out, -exponent - 1, '0');
    return std::copy(digits, digits_end, out);
  }
  const long whole = exponent + 1;  // digits before the decimal point
  if (count <= whole) {
    out = std::copy(digits, digits_end, out);
    return std::fill_n(out, whole - count, '0');
  }
  out = std::copy(digits, digits + whole, out);
  *out++ = '.';
  return std::copy(digits + whole, digits_end, out);
}

// The character that a backslash followed by `letter` stands for, if it is an escape.
std::optional<char> escaped_character(char letter) {
  switch (letter) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case '\\':
      return '\\';
    default:
      return std::nullopt;
  }
}

}  // namespace

char* put_number(char* out, double x) {
  if (std::isnan(x)) return put_text(out, "NaN");
  if (std::isinf(x)) return put_text(out, x > 0 ? "Inf" : "-Inf");
  // The shortest digits that read back to x, laid out with an exponent.
  char scientific[kNumberTextCapacity];
  const char* const begin = scientific;
  const char* end =
      std::to_chars(scientific, scientific + sizeof scientific, x, std::chars_format::scientific)
          .ptr;
  const char* e = std::find(begin, end, 'e');
  const int exponent = exponent_of(e, end);
  if (exponent < kFirstPlainExponent || exponent > kLastPlainExponent) {
    return std::copy(begin, end, out);
  }
  return put_plain(out, begin, e, exponent);
}

std::string num2str(double x) {
  char text[kNumberTextCapacity];
  return std::string(text, put_number(text, x));
}

std::string sprintf_escapes(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char ch = format[i];
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (ch == '%' && next == '%') {
      out.push_back('%');
      ++i;
    } else if (const auto escaped = ch == '\\' ? escaped_character(next) : std::nullopt) {
      out.push_back(*escaped);
      ++i;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string computer() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "MACA64";
#elif defined(__APPLE__)
  return "MACI64";
#elif defined(_WIN64)
  return "PCWIN64";
#elif defined(_WIN32)
  return "PCWIN";
#elif defined(__linux__) && defined(__x86_64__)
  return "LINUX64";
#elif defined(__linux__) && defined(__aarch64__)
  return "LINUXARM64";
#elif defined(__linux__)
  return "LINUX";
#else
  return "UNIX";
#endif
}

}  // namespace kelvora
