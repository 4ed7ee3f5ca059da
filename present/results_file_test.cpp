#include "present/results_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "present/testing_temp_folder.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

using test_support::file_bytes;
using test_support::TempFolder;

const Value kTab = Value::text("\\t");  // the two characters backslash and t

// [1 2.5 -3; 4 1e-5 pi]
Value two_by_three() {
  return Value::matrix(2, 3, {1, 4, 2.5, 1e-5, -3, 3.14159265358979312});
}

TEST(DlmwriteTest, WritesTheLayoutOfEachCase) {
  struct Case {
    const char* what;
    Value m, dlm, r, c;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"2x3 with a tab", two_by_three(), kTab, {}, {}, "1\t2.5\t-3\n4\t1e-05\t3.14159265358979\n"},
      {"comma by default", two_by_three(), {}, {}, {}, "1,2.5,-3\n4,1e-05,3.14159265358979\n"},
      {"1x1", Value::scalar(42), kTab, {}, {}, "42\n"},
      {"r=2 c=1", Value::row({7, 8, 9}), Value::text(","), Value::scalar(2), Value::scalar(1),
       ",,,\n,,,\n,7,8,9\n"},
      {"empty matrix", Value::empty(), kTab, {}, {}, ""},
      {"rows without columns", Value::matrix(2, 0, {}), kTab, {}, {}, "\n\n"},
      {"escapes in the delimiter", Value::row({1, 2}), Value::text("\\\\;"), {}, {}, "1\\;2\n"},
      {"2^-52 noise is not shown",
       Value::row({0.0426 + 0x1p-52, 0x1p-52}),
       kTab,
       {},
       {},
       "0.0426\t0\n"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const auto path = folder / "output.txt";
    dlmwrite(Value::text(path.string()), c.m, c.dlm, c.r, c.c);
    EXPECT_EQ(file_bytes(path), c.expected) << c.what;
  }
}

TEST(DlmwriteTest, ReplacesAnExistingFile) {
  TempFolder folder;
  const auto path = folder / "output.txt";
  std::ofstream(path) << "an older and much longer results file\n";
  dlmwrite(Value::text(path.string()), Value::scalar(1), kTab);
  EXPECT_EQ(file_bytes(path), "1\n");
}

TEST(DlmwriteTest, StopsWithTheMessageOfEachFailure) {
  TempFolder folder;
  const std::string missing = (folder / "no such folder" / "output.txt").string();
  struct Case {
    Value filename, m, dlm, r;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Value::scalar(1), Value::scalar(1), {}, {}, "FILENAME must be a string."},
      // the name is checked before the count
      {Value(), Value(), {}, {}, "FILENAME must be a string."},
      {Value::text("x.txt"), Value(), {}, {}, "Requires at least 2 input arguments."},
      {Value::text(missing), Value::scalar(1), kTab, {}, "Could not open file " + missing},
      {Value::text("/dev/full"),
       two_by_three(),
       kTab,
       {},
       "Could not write file /dev/full: No space left on device"},
      {Value::text((folder / "x.txt").string()), Value::scalar(1), kTab,
       Value::scalar(std::numeric_limits<double>::infinity()),
       "dlmwrite: R must be a finite number."},
  };
  for (const Case& c : cases) {
    try {
      dlmwrite(c.filename, c.m, c.dlm, c.r);
      ADD_FAILURE() << "no error, expected: " << c.message;
    } catch (const RunError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "x.txt"));
}

}  // namespace
}  // namespace kelvora
