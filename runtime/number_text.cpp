#include "runtime/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace kelvora {

namespace {

// Magnitudes written without an exponent: from 1e-4 (four leading zeros still read easily)
// up to below 1e16, below which every whole number's digits are all significant. A double
// at or above a bound has its shortest decimal at or above the bound too (reading a decimal
// rounds monotonically, and the shortest text of each bound is the bound), so testing the
// double decides the layout of its shortest text.
constexpr double kSmallestPlain = 1e-4;
constexpr double kLargestPlainBound = 1e16;

char* put_text(char* out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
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
  const double magnitude = std::fabs(x);
  const bool plain =
      magnitude == 0 || (magnitude >= kSmallestPlain && magnitude < kLargestPlainBound);
  // Without a precision, to_chars writes the shortest digits that read back to x.
  return std::to_chars(out, out + kNumberTextCapacity, x,
                       plain ? std::chars_format::fixed : std::chars_format::scientific)
      .ptr;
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
