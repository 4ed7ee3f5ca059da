// bytespill end to end through the mexcall command.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "plugins/mex/testing_mexcall.h"

namespace {

namespace fs = std::filesystem;
using kelvora::test_support::mexcall_bin_dir;
using kelvora::test_support::MexcallOutcome;
using kelvora::test_support::read_text;

class MexcallBytespill : public kelvora::test_support::MexcallFixture {};

TEST_F(MexcallBytespill, AppendsAndPrintsTheCount) {
  const std::string file = (dir_ / "out.bin").string();
  // The single quotes keep the array one argument despite its blanks.
  MexcallOutcome first = mexcall("bytespill str:" + file + " 'u8:[1 2 3]'");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "3\n");
  // With -n 0 the count is still printed, because the plug-in fills the first output slot even
  // when no output is requested.
  MexcallOutcome second = mexcall("-n 0 bytespill str:" + file + " 'u8:[4;5]'");
  EXPECT_EQ(second.out, "2\n");
  EXPECT_EQ(read_text(file), std::string("\1\2\3\4\5"));
  EXPECT_EQ(first.err + second.err, "");
}

TEST_F(MexcallBytespill, WarningOnStandardErrorAndTheShortCount) {
  // Opening /dev/full succeeds but writing to it fails with ENOSPC. That is a warning, not an
  // abandoned call, so the status stays 0 and the count printed is 0.
  MexcallOutcome run = mexcall(mexcall_bin_dir() + "/bytespill.mex str:/dev/full 'u8:[1 2]'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0\n");
  EXPECT_EQ(run.err, std::string("Warning: ") + std::strerror(ENOSPC) + "\n");
}

TEST_F(MexcallBytespill, ErrorsAndUsage) {
  const std::string file = (dir_ / "never.bin").string();
  // Status 1 goes with a call or plug-in that fails, status 2 with a command line that mexcall
  // itself cannot accept, such as 300 for a uint8.
  struct Case {
    std::string arguments;
    int status;
    std::string err;  // the first line of standard error
  } cases[] = {
      {"bytespill str:" + file + " '[1 2]'", 1, "Class of data array must be uint8"},
      {"-n 2 bytespill str:" + file + " 'u8:[1]'", 1, "Too many output arguments"},
      {"no_such_plugin 1", 1, ""},
      {"bytespill str:" + file + " 'u8:[300]'", 2, "not a uint8 value: 300.000000"},
      {"-n x bytespill", 2, "-n needs a count of outputs, 0 or more"},
      {"", 2, "usage: mexcall [-n NLHS] PLUGIN ARG..."},
  };
  for (const Case& k : cases) {
    MexcallOutcome run = mexcall(k.arguments);
    EXPECT_EQ(run.status, k.status) << k.arguments;
    EXPECT_EQ(run.out, "") << k.arguments;
    // An empty text means the message is not compared; only the status and the empty output count
    // for that case.
    if (!k.err.empty()) {
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), k.err) << k.arguments;
    }
    EXPECT_FALSE(fs::exists(file));
  }
}

}  // namespace
