#include "runtime/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace kelvora {

namespace {

// DBL_DIG: any decimal of up to 15 significant digits comes back unchanged from its nearest
// double, so typed numbers keep their text; one digit more would show last-bit noise.
constexpr int kSignificantDigits = 15;

// Below 1, fifteen significant digits reach past the 15th decimal place, where an added
// 2^-52 (2.2e-16, which the driver adds to every recorded entry) would show as a stray
// digit. Such numbers are first rounded to this many decimals: 0.0426 + 2^-52 reads
// "0.0426" and 0 + 2^-52 reads "0", while 1e-05 keeps its eleven digits.
constexpr int kFinestDecimalPlace = 15;

// Long enough for "%.15g" of any double and for "%.15f" of any value below 1.
constexpr int kNumberBufferSize = 40;

std::string format_number(const char* format, int digits, double x) {
  char buffer[kNumberBufferSize];
  const int n = std::snprintf(buffer, sizeof buffer, format, digits, x);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// x rounded to the 15th decimal place, through its decimal text so the rounding is exact.
double round_to_finest_decimal(double x) {
  return std::strtod(format_number("%.*f", kFinestDecimalPlace, x).c_str(), nullptr);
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

std::string num2str(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  if (std::fabs(x) < 1) x = round_to_finest_decimal(x);
  if (x == 0) return "0";  // also for -0 and tiny negatives: a sign of nothing is noise
  return format_number("%.*g", kSignificantDigits, x);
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
