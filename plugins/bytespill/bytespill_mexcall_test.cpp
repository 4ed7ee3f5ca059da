// bytespill end to end through the mexcall command.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string bin_dir() {
  const char* bin = std::getenv("KELVORA_BIN");
  return bin != nullptr ? bin : KELVORA_BIN_DIR;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class MexcallBytespill : public ::testing::Test {
 protected:
  MexcallBytespill() {
    char pattern[] = "/tmp/mexcall_bytespillXXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~MexcallBytespill() override { fs::remove_all(dir_); }

  // Runs mexcall with the arguments (already quoted for the shell).
  Outcome mexcall(const std::string& arguments) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string command = bin_dir() + "/mexcall " + arguments + " >" + out.string() + " 2>" +
                                err.string() + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
  }

  fs::path dir_;
};

TEST_F(MexcallBytespill, AppendsAndPrintsTheCount) {
  const std::string file = (dir_ / "out.bin").string();
  Outcome first = mexcall("bytespill str:" + file + " 'u8:[1 2 3]'");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "3\n");
  Outcome second = mexcall("-n 0 bytespill str:" + file + " 'u8:[4;5]'");
  EXPECT_EQ(second.out, "2\n");
  EXPECT_EQ(read_text(file), std::string("\1\2\3\4\5"));
  EXPECT_EQ(first.err + second.err, "");
}

TEST_F(MexcallBytespill, WarningOnStandardErrorAndTheShortCount) {
  Outcome run = mexcall(bin_dir() + "/bytespill.mex str:/dev/full 'u8:[1 2]'");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0\n");
  EXPECT_EQ(run.err, std::string("Warning: ") + std::strerror(ENOSPC) + "\n");
}

TEST_F(MexcallBytespill, ErrorsAndUsage) {
  const std::string file = (dir_ / "never.bin").string();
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
    Outcome run = mexcall(k.arguments);
    EXPECT_EQ(run.status, k.status) << k.arguments;
    EXPECT_EQ(run.out, "") << k.arguments;
    if (!k.err.empty()) {
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), k.err) << k.arguments;
    }
    EXPECT_FALSE(fs::exists(file));
  }
}

}  // namespace
