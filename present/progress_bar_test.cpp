/*
 * Checks the progress bar by replaying what it writes as a terminal line would show it. A string
 * stream takes the bar's output, carriage returns are applied to rebuild the visible line, and
 * trailing blanks are dropped before comparing. Time comes from a variable the tests advance by
 * hand, so elapsed times are exact and nothing sleeps. The raw stream is also examined, to count
 * redraws and to show that stale handles write nothing.
 */
#include "present/progress_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace kelvora {
namespace {

constexpr const char* kMessage = "New batch in progress ...";

// What a terminal line shows after `written`: a carriage return moves back to the start,
// other characters overwrite.
std::string visible_line(const std::string& written) {
  std::string line;
  std::size_t cursor = 0;
  for (char ch : written) {
    if (ch == '\r') {
      cursor = 0;
    } else {
      if (cursor == line.size())
        line.push_back(ch);
      else
        line[cursor] = ch;
      ++cursor;
    }
  }
  return line;
}

std::string trimmed(std::string s) {
  // For an all-blank string the search gives npos, and npos + 1 wraps to 0, so the whole string is
  // erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

struct Terminal {
  std::ostringstream out;
  double now = 1000;  // seconds on the fake clock
  // The bar keeps a reference to `out` and the clock captures `this`, so a Terminal must stay
  // where it was built.
  ProgressBar bar{out, true, [this] { return now; }};

  std::string shown() const { return trimmed(visible_line(out.str())); }
};

TEST(ProgressBarTest, WritesNothingWhenTheStreamIsNotATerminal) {
  std::ostringstream out;
  ProgressBar bar(out, false);
  const double h = bar.open(kMessage);
  for (int i = 1; i <= 2000; ++i) bar.update(h, i / 2000.0);
  bar.close(h);
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressBarTest, RedrawsInPlaceShowingMessageBarPercentAndTime) {
  Terminal t;
  const double h = t.bar.open(kMessage);
  EXPECT_EQ(t.shown(), std::string(kMessage) + " [" + std::string(30, ' ') + "]   0% 0:00");
  // 65 s reads as 1:05, and half of the 30 cells is 15.
  t.now += 65;
  t.bar.update(h, 0.5);
  EXPECT_EQ(t.shown(), std::string(kMessage) + " [" + std::string(15, '=') + std::string(15, ' ') +
                           "]  50% 1:05");
  EXPECT_EQ(t.out.str().find('\n'), std::string::npos);
  t.now += 3600;
  t.bar.update(h, 1);
  EXPECT_EQ(t.shown(), std::string(kMessage) + " [" + std::string(30, '=') + "] 100% 1:01:05");
}

TEST(ProgressBarTest, ClipsTheFractionToZeroToOne) {
  struct Case {
    double fraction;
    const char* percent;
  };
  // 0.999 must show 99%: the percent is cut, not rounded, so 100% appears only for finished work.
  for (const Case& c : {Case{-0.2, "   0%"}, Case{1.7, " 100%"}, Case{0.999, "  99%"},
                        Case{std::numeric_limits<double>::quiet_NaN(), "   0%"}}) {
    Terminal t;
    t.bar.update(t.bar.open(kMessage), c.fraction);
    EXPECT_NE(t.shown().find(std::string("]") + c.percent), std::string::npos)
        << c.fraction << ": " << t.shown();
  }
}

TEST(ProgressBarTest, ThousandsOfUpdatesRedrawOnlyWhenTheTextChanges) {
  Terminal t;
  const double h = t.bar.open(kMessage);
  for (int i = 1; i <= 2000; ++i) {
    t.now += 0.01;  // a 20 s batch
    t.bar.update(h, i / 2000.0);
  }
  const std::string written = t.out.str();
  const auto redraws = std::count(written.begin(), written.end(), '\r');
  // At most one redraw per percent, per bar cell and per elapsed second, plus the first.
  EXPECT_LE(redraws, 1 + 100 + 30 + 20);
  // The percent alone takes 100 new values after the opening 0%, and each needs its own redraw.
  EXPECT_GE(redraws, 100);
}

TEST(ProgressBarTest, CloseErasesTheLineAndStaleHandlesChangeNothing) {
  Terminal t;
  const double first = t.bar.open(kMessage);
  t.bar.close(first);
  EXPECT_EQ(t.shown(), "");
  // The final carriage return leaves the cursor at column 0, where the next output starts.
  EXPECT_EQ(t.out.str().back(), '\r');

  const double second = t.bar.open("again");
  EXPECT_NE(second, first);
  const std::string before = t.out.str();
  t.bar.update(first, 0.5);
  t.bar.close(first);
  EXPECT_EQ(t.out.str(), before);
  EXPECT_TRUE(t.bar.is_open());
}

TEST(ProgressBarTest, WaitbarAndCloseWorkOnDynamicValues) {
  Terminal t;
  const Value h = waitbar(t.bar, Value::scalar(0), Value::text(kMessage));
  ASSERT_TRUE(h.is_scalar());
  EXPECT_EQ(waitbar(t.bar, Value::scalar(0.25), h), h);
  EXPECT_NE(t.shown().find("  25%"), std::string::npos) << t.shown();
  close(t.bar, h);
  EXPECT_EQ(t.shown(), "");
  EXPECT_FALSE(t.bar.is_open());
}

}  // namespace
}  // namespace kelvora
