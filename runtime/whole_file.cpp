#include "runtime/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

namespace kelvora {
namespace {

// Permissions asked for a new file; the process's umask takes its share, as for any new file.
constexpr mode_t kNewFileMode = 0666;

// Attempts at a free temporary name: with 48 random bits a clash is already unlikely.
constexpr int kTemporaryNameAttempts = 16;

[[noreturn]] void fail(int code) {
  throw std::system_error(code, std::generic_category());
}

// Where the data goes and how: `whole` for a regular file written under a temporary name,
// with the permissions of the file it replaces, if any.
struct Destination {
  std::string path;
  bool whole = false;
  std::optional<mode_t> replaced_mode = std::nullopt;
};

Destination destination_of(const std::string& path) {
  const Destination in_place{.path = path};
  if (std::filesystem::path(path).filename().empty()) return in_place;  // "dir/": open decides
  struct stat target;
  if (::stat(path.c_str(), &target) != 0) {
    const int reason = errno;
    struct stat link;
    const bool dangling_link = ::lstat(path.c_str(), &link) == 0;
    // A new name becomes a new regular file; a dangling link or an unreachable folder is
    // left to the open, which creates the link's target or reports the reason.
    return reason == ENOENT && !dangling_link ? Destination{.path = path, .whole = true} : in_place;
  }
  if (!S_ISREG(target.st_mode)) return in_place;
  // Replacing a file the user may not write would be more than writing it could do.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);  // through links
  if (ec) return in_place;
  return {.path = real.string(), .whole = true, .replaced_mode = target.st_mode & 07777};
}

// ".<name>.<12 hex digits>.part" beside `path`: hidden, and plainly not a finished result.
std::string temporary_name(const std::string& path, std::random_device& random) {
  const std::filesystem::path target(path);
  char suffix[32];
  const unsigned long long bits = (static_cast<unsigned long long>(random()) << 32) | random();
  std::snprintf(suffix, sizeof suffix, ".%012llx.part", bits & 0xffffffffffffULL);
  return (target.parent_path() / ("." + target.filename().string() + suffix)).string();
}

// Creates a fresh temporary file beside `d.path`; -1 when the folder refuses new names.
int create_temporary(const Destination& d, std::string& name) {
  std::random_device random;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    name = temporary_name(d.path, random);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) {
      if (d.replaced_mode) ::fchmod(fd, *d.replaced_mode);
      return fd;
    }
    if (errno != EEXIST) break;
  }
  name.clear();
  return -1;
}

}  // namespace

WholeFile::WholeFile(const std::string& path) : buffer_(kBufferSize) {
  const Destination d = destination_of(path);
  target_ = d.path;
  if (d.whole) fd_ = create_temporary(d, temporary_);
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd_ < 0) fail(errno);
}

WholeFile::~WholeFile() {
  discard();
}

void WholeFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == buffer_.size()) flush();
    const std::size_t n = std::min(bytes.size(), buffer_.size() - used_);
    std::copy_n(bytes.data(), n, buffer_.data() + used_);
    used_ += n;
    bytes.remove_prefix(n);
  }
}

char* WholeFile::room(std::size_t n) {
  if (buffer_.size() - used_ < n) flush();
  return buffer_.data() + used_;
}

void WholeFile::flush() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
}

void WholeFile::close() {
  flush();
  const int fd = fd_;
  fd_ = -1;
  // A close can still report a failed write (a network file system's, say).
  if (::close(fd) != 0) fail(errno);
  if (temporary_.empty()) return;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
  temporary_.clear();
}

void WholeFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace kelvora
