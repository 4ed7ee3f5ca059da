#pragma once
// Files that appear whole: written to a temporary name in the target's folder, flushed to
// the disk and renamed. A reader (or a run interrupted at any moment) sees either no file or
// the complete one; the temporary name starts with a dot and ends in ".part".

#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace kelvora::campaign {

// A file could not be written, read or renamed; the message names it and the system's reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The target exists and replacing it was not allowed.
class FileExists : public FileError {
 public:
  using FileError::FileError;
};

enum class Replace { kNever, kAllowed };

// Writes `contents` to `target` whole. With Replace::kNever an existing target is never
// touched, even when another process creates it meanwhile: the final rename refuses to
// replace it (FileExists). Every write, the flush and the close are checked (FileError);
// on any failure the temporary file is removed.
void write_file_whole(const std::filesystem::path& target, std::string_view contents,
                      Replace replace);

// A fresh temporary name beside `target`: a dot, its name, a random tag, ".part".
std::filesystem::path temporary_name(const std::filesystem::path& target);

// Moves a finished temporary file to `target` under the same rule as write_file_whole.
void publish(const std::filesystem::path& temporary, const std::filesystem::path& target,
             Replace replace);

// The whole contents of a file (FileError when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace kelvora::campaign
