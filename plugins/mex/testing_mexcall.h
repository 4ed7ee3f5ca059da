#pragma once
// For tests of a plug-in through the mexcall command: a fixture with a fresh folder that
// runs mexcall as a shell would and keeps what it wrote. The plug-in test programs are
// compiled with KELVORA_BIN_DIR, the build's bin folder.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelvora::test_support {

// The folder of the built programs and plug-ins: KELVORA_BIN when set, else the one the test
// was built for.
inline std::string mexcall_bin_dir() {
  const char* bin = std::getenv("KELVORA_BIN");
  return bin != nullptr ? bin : KELVORA_BIN_DIR;
}

// The whole content of a file, byte for byte; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one run of mexcall left: its exit status (-1 when it did not exit normally) and all
// it wrote on standard output and standard error.
struct MexcallOutcome {
  int status;
  std::string out;
  std::string err;
};

// A fresh folder `dir_` under /tmp for each test, removed with its contents at the end.
class MexcallFixture : public ::testing::Test {
 protected:
  MexcallFixture() {
    char pattern[] = "/tmp/kelvora_mexcallXXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~MexcallFixture() override { std::filesystem::remove_all(dir_); }

  // Runs mexcall with the arguments (already quoted for the shell) and standard input from
  // /dev/null.
  MexcallOutcome mexcall(const std::string& arguments) {
    const std::filesystem::path out = dir_ / "stdout", err = dir_ / "stderr";
    const std::string command = mexcall_bin_dir() + "/mexcall " + arguments + " >" + out.string() +
                                " 2>" + err.string() + " </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(out), read_text(err)};
  }

  std::filesystem::path dir_;
};

}  // namespace kelvora::test_support
