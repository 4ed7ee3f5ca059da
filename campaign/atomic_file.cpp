#include "campaign/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace kelvora::campaign {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw FileError("Could not " + what + " " + path.string() + ": " + std::strerror(error));
}

[[noreturn]] void refuse_existing(const std::filesystem::path& target) {
  throw FileExists(target.string() + " already exists; it was left as it is.");
}

// Opens `path` for reading (a file or a folder) and hands the descriptor to `use`.
template <typename Use>
void with_descriptor(const std::filesystem::path& path, const char* what, Use use) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(what, path, errno);
  const int error = use(fd) != 0 ? errno : 0;
  ::close(fd);
  if (error != 0) fail(what, path, error);
}

}  // namespace

std::filesystem::path write_temporary(const std::filesystem::path& target,
                                      std::string_view contents) {
  std::string temporary;
  const int fd = create_temporary(target, temporary);
  if (fd < 0) fail("create a temporary file for", target, errno);
  try {
    write_all(fd, contents);
  } catch (const std::system_error& e) {
    ::close(fd);
    ::unlink(temporary.c_str());
    fail("write", temporary, e.code().value());
  }
  try {
    close_file(fd, false);
  } catch (const std::system_error& e) {
    ::unlink(temporary.c_str());
    fail("close", temporary, e.code().value());
  }
  return temporary;
}

void flush_to_disk(const std::filesystem::path& path) {
  with_descriptor(path, "flush", [](int fd) { return ::fsync(fd); });
}

void flush_to_disk(const std::vector<std::filesystem::path>& paths) {
  // Starting the write-back allocates every file's blocks in the running transaction; the
  // first fsync then commits them all and the others find their changes committed already.
  for (const std::filesystem::path& path : paths) {
    with_descriptor(path, "flush",
                    [](int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
  }
  for (const std::filesystem::path& path : paths) flush_to_disk(path);
}

void publish(const std::filesystem::path& temporary, const std::filesystem::path& target,
             Replace replace) {
  try {
    place_file(temporary, target, replace);
  } catch (const std::system_error& e) {
    if (e.code().value() == EEXIST) refuse_existing(target);
    fail("rename to", target, e.code().value());
  }
}

void write_file_whole(const std::filesystem::path& target, std::string_view contents,
                      Replace replace) {
  if (replace == Replace::kNever && std::filesystem::exists(target)) refuse_existing(target);
  const std::filesystem::path temporary = write_temporary(target, contents);
  try {
    flush_to_disk(temporary);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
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
