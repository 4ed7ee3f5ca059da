#include "runtime/number_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace kelvora {
namespace {

struct NumberCase {
  double x;
  const char* text;
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Num2strTest, WritesTheShortestTextThatReadsBack) {
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-30, "-30"},
      {400, "400"},
      {0.1, "0.1"},
      {0.0426, "0.0426"},
      {298.15, "298.15"},
      {0x1p-52, "2.220446049250313e-16"},  // the 2^-52 the driver adds to every entry
      {0.0426 + 0x1p-52, "0.04260000000000022"},
      {0.5 + 0x1p-52, "0.5000000000000002"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.0 / 3.0, "-0.6666666666666666"},
      {0.0001, "0.0001"},  // the smallest plain exponent
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {123456789012345, "123456789012345"},
      {1e15, "1000000000000000"},                // the largest plain exponent
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 rounds to 2^53
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e20, "1e+20"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},  // the smallest subnormal
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {kInf, "Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(num2str(c.x), c.text) << c.text;
}

std::uint64_t bits_of(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// Reads a text back as a correctly rounding reader does.
double read_back(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

TEST(Num2strTest, EveryTextReadsBackToTheSameBits) {
  const double values[] = {0,
                           -0.0,
                           0x1p-52,
                           0.1,
                           1.0 / 3.0,
                           1e-300,
                           5e-324,
                           400,
                           1e17 + 64,
                           -kInf,
                           kInf,
                           0.0426,
                           1e-4,
                           9.999999999999999e-5,
                           1e16,
                           9999999999999998.0,
                           std::numeric_limits<double>::max()};
  for (double x : values) {
    EXPECT_EQ(bits_of(read_back(num2str(x))), bits_of(x)) << num2str(x);
  }
  EXPECT_TRUE(std::isnan(read_back(num2str(kNaN))));
}

// The significant digits of a number text: its digits before any exponent, without the
// zeros that only place the decimal point.
int significant_digits(const std::string& text) {
  std::string digits;
  for (char ch : text.substr(0, text.find('e'))) {
    if (std::isdigit(static_cast<unsigned char>(ch))) digits.push_back(ch);
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// The text of x reads back bit for bit, fits the room put_number promises, and no decimal
// with one significant digit less reads back to x.
void expect_lossless_and_shortest(double x) {
  const std::string text = num2str(x);
  ASSERT_LE(text.size(), kNumberTextCapacity);
  ASSERT_EQ(bits_of(read_back(text)), bits_of(x)) << text;
  const int significant = significant_digits(text);
  if (significant > 1) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*e", significant - 2, x);
    ASSERT_NE(bits_of(read_back(shorter)), bits_of(x)) << text << " could be " << shorter;
  }
}

TEST(Num2strTest, RandomDoublesReadBackAndAreShortest) {
  std::mt19937_64 bits(20261217);
  // Bit patterns of every exponent, most of them written with an exponent part.
  for (int k = 0; k < 100000; ++k) {
    const double x = std::bit_cast<double>(bits());
    if (std::isfinite(x)) expect_lossless_and_shortest(x);
  }
  // Magnitudes around the plain range, 1e-6 to 1e18, with full and with few digits.
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<int> exponent(-6, 18);
  for (int k = 0; k < 100000; ++k) {
    const double x = mantissa(bits) * std::pow(10.0, exponent(bits));
    expect_lossless_and_shortest(x);
    expect_lossless_and_shortest(std::round(x * 1000) / 1000);
  }
}

struct EscapeCase {
  const char* format;
  const char* text;
};

TEST(SprintfEscapesTest, ReplacesEscapesAndKeepsOtherText) {
  const EscapeCase cases[] = {
      {"\\n", "\n"},
      {"\\t", "\t"},
      {"a\\tb\\nc", "a\tb\nc"},
      {"\\\\n", "\\n"},  // an escaped backslash, then a plain n
      {"100%%", "100%"},
      {"%d %s", "%d %s"},
      {"\\x\\", "\\x\\"},  // no escape: unknown letter, trailing backslash
      {"%", "%"},
      {"", ""},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(sprintf_escapes(c.format), c.text) << c.format;
}

TEST(ComputerTest, NamesThisPlatform) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(computer(), "LINUX64");
#endif
#if !defined(__APPLE__)
  // Results files are opened in text mode only on platforms whose name begins with "MAC".
  EXPECT_NE(computer().substr(0, 3), "MAC");
#endif
  EXPECT_FALSE(computer().empty());
}

}  // namespace
}  // namespace kelvora
