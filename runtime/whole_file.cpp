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

// Creates a fresh temporary file beside `d.path` with the permissions of the file it
// replaces; -1 when the folder refuses new names.
int create_beside(const Destination& d, std::string& name) {
  const int fd = create_temporary(d.path, name);
  if (fd >= 0 && d.replaced_mode) ::fchmod(fd, *d.replaced_mode);
  return fd;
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

std::string temporary_name(const std::string& target) {
  std::random_device random;
  const unsigned long long bits = (static_cast<unsigned long long>(random()) << 32) | random();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%012llx.part", bits & 0xffffffffffffULL);
  const std::filesystem::path path(target);
  return (path.parent_path() / ("." + path.filename().string() + suffix)).string();
}

int create_temporary(const std::string& target, std::string& temporary, mode_t mode) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    temporary = temporary_name(target);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  const int reason = errno;
  temporary.clear();
  errno = reason;
  return -1;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void close_file(int fd, bool durable) {
  const int flushed = durable && ::fsync(fd) != 0 ? errno : 0;
  // A close can still report a failed write (a network file system's, say).
  const int closed = ::close(fd) != 0 ? errno : 0;
  if (flushed != 0) fail(flushed);
  if (closed != 0) fail(closed);
}

void place_file(const std::string& temporary, const std::string& target, Replace replace) {
  const int status = replace == Replace::kAllowed
                         ? std::rename(temporary.c_str(), target.c_str())
                         : rename_no_replace(temporary.c_str(), target.c_str());
  if (status == 0) return;
  const int reason = errno;
  ::unlink(temporary.c_str());
  fail(reason);
}

WholeFile::WholeFile(const std::string& path) : buffer_(kBufferSize) {
  const Destination d = destination_of(path);
  target_ = d.path;
  if (d.whole) fd_ = create_beside(d, temporary_);
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd_ < 0) fail(errno);
}

WholeFile::~WholeFile() {
  discard();
}

void WholeFile::write(std::string_view bytes) {
  // Bytes that would fill the buffer anyway go to the file as they are, after what it holds,
  // rather than through it piece by piece (a whole results file made beforehand, say).
  if (bytes.size() >= buffer_.size()) {
    flush();
    write_all(fd_, bytes);
    return;
  }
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
  write_all(fd_, std::string_view(buffer_.data(), used_));
  used_ = 0;
}

void WholeFile::close() {
  flush();
  const int fd = fd_;
  fd_ = -1;
  close_file(fd, false);
  if (temporary_.empty()) return;
  const std::string temporary = std::move(temporary_);
  temporary_.clear();
  place_file(temporary, target_, Replace::kAllowed);
}

void WholeFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace kelvora
