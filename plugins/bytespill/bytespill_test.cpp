// bytespill through its real entry point: the built plug-in loaded by the host library.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/mex/mex_host.h"

namespace kelvora::mex {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The environment variable wins over the folder compiled in, so the same test binary can be
// pointed at plug-ins built elsewhere.
std::string bin_dir() {
  const char* bin = std::getenv("KELVORA_BIN");
  return bin != nullptr ? bin : KELVORA_BIN_DIR;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators skip no white space, so every byte is kept; a file that cannot be
  // opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Taking a vector lets the tests write the bytes as a braced list. make_uint8 copies them, so the
// parameter may die on return.
ArrayPtr u8(std::size_t rows, std::size_t cols, std::vector<std::uint8_t> bytes) {
  return make_uint8(rows, cols, bytes);
}

class Bytespill : public ::testing::Test {
 protected:
  Bytespill() : plugin_(Plugin::load(bin_dir() + "/bytespill.mex")) {
    char pattern[] = "/tmp/bytespill_testXXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a writable array and not a
    // pointer to a literal.
    dir_ = mkdtemp(pattern);
  }
  ~Bytespill() override { fs::remove_all(dir_); }

  // Calls bytespill and returns the count it reports (the first output slot).
  double spill(const std::string& name, const ArrayPtr& data, int nlhs = 1) {
    // The call receives raw pointers only, so this owner has to stay alive until the call returns.
    ArrayPtr text = make_text(name);
    auto outputs =
        plugin_.call(nlhs, std::vector<const mxArray*>{text.get(), data.get()},
                     {.warn = [this](std::string_view w) { warnings_.emplace_back(w); }});
    // Slot 0 exists even for nlhs = 0, since the host returns max(nlhs, 1) slots.
    EXPECT_EQ(rows_of(*outputs.at(0)), 1u);
    EXPECT_EQ(cols_of(*outputs.at(0)), 1u);
    return doubles_of(*outputs.at(0))[0];
  }

  // The message of a call that must fail.
  std::string failure(int nlhs, const std::vector<const mxArray*>& inputs) {
    try {
      plugin_.call(nlhs, inputs);
    } catch (const CallError& e) {
      return e.what();
    }
    // Reached only when the call succeeds; the text matches no expected message, so the comparison
    // in the test fails.
    return "(no error)";
  }

  Plugin plugin_;
  fs::path dir_;
  // Collects over all calls of one test; each test has a fixture of its own and starts with none.
  std::vector<std::string> warnings_;
};

TEST_F(Bytespill, AppendsToTheEndOfTheFile) {
  const fs::path file = dir_ / "out.bin";
  EXPECT_EQ(spill(file, u8(1, 3, {1, 2, 3})), 3);
  // A column this time, where the first call passed a row: the shape affects only the element
  // count.
  EXPECT_EQ(spill(file, u8(2, 1, {4, 5})), 2);
  EXPECT_THAT(file_bytes(file), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(Bytespill, WritesInStorageOrderWithoutConversion) {
  const fs::path file = dir_ / "square.bin";
  // Storage is column by column, so the first column 10 30 comes before 20 40, and the file must
  // show that order.
  EXPECT_EQ(spill(file, u8(2, 2, {10, 30, 20, 40})), 4);  // rows 10 20 and 30 40
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(spill(file, u8(16, 16, all)), 256);  // line ends, NULs and high bytes untouched
  std::vector<std::uint8_t> expected{10, 30, 20, 40};
  expected.insert(expected.end(), all.begin(), all.end());
  EXPECT_THAT(file_bytes(file), ElementsAreArray(expected));
}

TEST_F(Bytespill, EmptyArrayCreatesTheFileAndReturnsZero) {
  const fs::path file = dir_ / "empty.bin";
  // With a count of 0 the write is skipped, but opening in append mode has already created the
  // file.
  EXPECT_EQ(spill(file, u8(0, 0, {})), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(Bytespill, ResultIsMadeEvenWithNoOutputRequested) {
  EXPECT_EQ(spill(dir_ / "quiet.bin", u8(1, 2, {7, 8}), 0), 2);
}

TEST_F(Bytespill, RefusedCallsStopBeforeTouchingTheFile) {
  const std::string file = (dir_ / "never.bin").string();
  const ArrayPtr name = make_text(file);
  const ArrayPtr bytes = u8(1, 2, {1, 2});
  const double small[] = {1, 2};
  const ArrayPtr doubles = make_double(1, 2, small);
  const ArrayPtr missing_folder = make_text((dir_ / "no_such_folder" / "f.bin").string());
  // A NUL would end the name early and so append to another file ("<dir>/never.bin").
  const ArrayPtr nul_inside = make_text(file + std::string(1, '\0') + "x");
  // Some cases break two rules at once to pin the order of the checks. The third has three inputs
  // and asks for two outputs, and the input count is reported; the fourth asks for two outputs and
  // has a numeric name, and the output count is reported.
  struct Case {
    int nlhs;
    std::vector<const mxArray*> inputs;
    std::string message;
  } cases[] = {
      {1, {}, "Too few input arguments"},
      {1, {name.get()}, "Too few input arguments"},
      {2, {name.get(), bytes.get(), bytes.get()}, "Too many input arguments"},
      {2, {doubles.get(), bytes.get()}, "Too many output arguments"},
      {1, {doubles.get(), doubles.get()}, "FILENAME must be a string"},
      {1, {name.get(), doubles.get()}, "Class of data array must be uint8"},
      {1, {missing_folder.get(), bytes.get()}, std::strerror(ENOENT)},
      {1, {nul_inside.get(), bytes.get()}, "FILENAME must not contain a NUL character"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(failure(k.nlhs, k.inputs), k.message);
    // Holds for the NUL case too: the name is refused before fopen, which would have stopped at
    // the NUL and created this very file.
    EXPECT_FALSE(fs::exists(file)) << k.message;
  }
}

TEST_F(Bytespill, FailedWriteWarnsWithTheSystemTextAndCountsOnlyWhatArrived) {
  EXPECT_EQ(spill("/dev/full", u8(1, 3, {1, 2, 3})), 0);
  // Exactly one warning is expected: append_and_close keeps the first error, so closing after the
  // failed write adds no second one.
  EXPECT_THAT(warnings_, ElementsAre(std::strerror(ENOSPC)));
}

}  // namespace
}  // namespace kelvora::mex
