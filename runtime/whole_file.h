#pragma once
// Files that appear whole: a reader finds either the file as it was before or the complete
// new one, never a partial file that could be taken for a short result.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// Writes one file through a fixed buffer.
//
// A regular file, or a name that does not exist yet, is written under a temporary name in
// the same folder (".<name>.<random>.part", created with the permissions a new file gets,
// or those of the file it replaces) and renamed over the target by close(); until then the
// old file stays as it was, and a failure, or destruction without close(), removes the
// temporary file. A symbolic link to a regular file is followed: its target is replaced and
// the link stays. Anything else (a pipe, a terminal, a device such as /dev/null or /dev/full)
// is written in place, as is a file whose folder refuses new names (a read-only folder
// holding a writable file, say).
//
// Failures throw std::system_error carrying the system's error code: from the constructor
// when the file cannot be opened (a missing folder, a file that may not be written), from
// write() and close() when the data cannot be stored (a full disk, a file size limit).
class WholeFile {
 public:
  explicit WholeFile(const std::string& path);
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Appends bytes. Data reaches the file whenever the buffer fills, and at close().
  void write(std::string_view bytes);

  // A place for at most `n` bytes (n no larger than kBufferSize), to be filled directly
  // and then handed over with commit(end). Writes out the buffer first when it lacks room.
  char* room(std::size_t n);
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }

  // Writes out the buffer, closes the file and, for a temporary name, renames it over the
  // target. After a failure the target is as it was before.
  void close();

  // Size of the buffer: large enough that writing costs few system calls, small enough that
  // the memory does not grow with the file.
  static constexpr std::size_t kBufferSize = 1 << 16;

 private:
  void flush();
  void discard();

  std::string target_;     // the name the finished file takes
  std::string temporary_;  // empty when written in place
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace kelvora
