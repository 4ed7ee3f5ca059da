#include "campaign/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace kelvora::campaign {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw FileError("Could not " + what + " " + path.string() + ": " + std::strerror(error));
}

void write_all(int fd, std::string_view contents, const std::filesystem::path& path) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", path, errno);
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
}

// rename() that fails with EEXIST instead of replacing. renameat2 does it in one step where
// the file system supports it; elsewhere a hard link (which never replaces) and an unlink.
int rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace

std::filesystem::path temporary_name(const std::filesystem::path& target) {
  // Random and process-specific, so shards on several machines writing into one shared
  // folder never meet on a temporary name (creation is exclusive besides).
  const unsigned long tag = (static_cast<unsigned long>(std::random_device{}()) << 16) ^
                            static_cast<unsigned long>(::getpid());
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::to_string(tag) + ".part");
}

void publish(const std::filesystem::path& temporary, const std::filesystem::path& target,
             Replace replace) {
  const int status = replace == Replace::kAllowed
                         ? std::rename(temporary.c_str(), target.c_str())
                         : rename_no_replace(temporary.c_str(), target.c_str());
  if (status == 0) return;
  const int error = errno;
  ::unlink(temporary.c_str());
  if (error == EEXIST) throw FileExists(target.string() + " already exists; it was left as it is.");
  fail("rename to", target, error);
}

void write_file_whole(const std::filesystem::path& target, std::string_view contents,
                      Replace replace) {
  if (replace == Replace::kNever && std::filesystem::exists(target)) {
    throw FileExists(target.string() + " already exists; it was left as it is.");
  }
  const std::filesystem::path temporary = temporary_name(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", temporary, errno);
  try {
    write_all(fd, contents, temporary);
    if (::fsync(fd) != 0) fail("flush", temporary, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("close", temporary, error);
  }
  publish(temporary, target, replace);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("open", path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail("read", path, errno);
  return text.str();
}

}  // namespace kelvora::campaign
