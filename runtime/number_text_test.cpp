#include "runtime/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelvora {
namespace {

struct NumberCase {
  double x;
  const char* text;
};

TEST(Num2strTest, WritesFifteenSignificantDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {0, "0"},
      {1, "1"},
      {-30, "-30"},
      {0.0426, "0.0426"},
      {-0.0, "0"},
      {0.0426 + std::ldexp(1.0, -52), "0.0426"},  // the driver's added 2^-52 stays hidden
      {std::ldexp(1.0, -52), "0"},
      {1 + std::ldexp(1.0, -52), "1"},
      {-0.9 - std::ldexp(1.0, -52), "-0.9"},
      {1e-15, "1e-15"},
      {0.5e-15 + 1e-18, "1e-15"},
      {298.15, "298.15"},
      {1e-05, "1e-05"},
      {123456789012345, "123456789012345"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3.0, "0.333333333333333"},
      {1e20, "1e+20"},
      {inf, "Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(num2str(c.x), c.text) << c.text;
}

TEST(Num2strTest, TextReadsBackToTheSameFifteenDigitNumber) {
  for (double x : {0.0426, 1.16, 8.4, 0.2625, -0.005, 296.0, 2.5e-7, 6.02214076e23}) {
    EXPECT_EQ(std::stod(num2str(x)), x) << num2str(x);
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
