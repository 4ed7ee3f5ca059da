#include "present/results_file.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/number_text.h"
#include "runtime/run_error.h"

namespace kelvora {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The number of inputs given: every input up to the last one that is present.
int inputs_given(const std::array<const Value*, 5>& inputs) {
  int count = 0;
  for (int i = 0; i < static_cast<int>(inputs.size()); ++i) {
    if (!inputs[i]->is_absent()) count = i + 1;
  }
  return count;
}

// An offset count: absent or empty is 0; fractions count their whole part, negatives none.
// A count that is not finite would write until the disk is full, so it stops the run.
long offset_count(const Value& v, const char* name) {
  if (v.is_absent() || v.is_empty()) return 0;
  const double count = v.to_scalar(name);
  if (!std::isfinite(count)) error(std::string("dlmwrite: ") + name + " must be a finite number.");
  return count > 0 ? static_cast<long>(count) : 0;
}

// Writes to one open results file, remembering the first failure's reason.
class FieldWriter {
 public:
  FieldWriter(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {}

  void put(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail(errno);
  }
  void repeat(const std::string& text, long times) {
    for (long k = 0; k < times; ++k) put(text);
  }
  // Flushes and closes the file; a failure here is the full disk that buffering hid.
  void close(FilePtr& owner) {
    std::FILE* file = owner.release();
    if (std::fclose(file) != 0) fail(errno);
  }

 private:
  [[noreturn]] void fail(int reason) {
    error("Could not write file " + name_ + ": " + std::strerror(reason));
  }

  std::FILE* file_;
  std::string name_;
};

}  // namespace

void dlmwrite(const Value& filename, const Value& m, const Value& dlm, const Value& r,
              const Value& c) {
  if (!filename.is_text()) error("FILENAME must be a string.");
  const int given = inputs_given({&filename, &m, &dlm, &r, &c});
  if (given < 2) error("Requires at least 2 input arguments.");

  const std::string line_end = sprintf_escapes("\\n");
  const std::string delimiter = given < 3 ? std::string(",") : sprintf_escapes(dlm.str());
  const long offset_lines = given < 4 ? 0 : offset_count(r, "R");
  const long offset_fields = given < 5 ? 0 : offset_count(c, "C");

  const std::string name = filename.str();
  const char* mode = computer().starts_with("MAC") ? "wt" : "wb";
  FilePtr file(std::fopen(name.c_str(), mode));
  if (!file) error("Could not open file " + name);

  FieldWriter out(file.get(), name);
  const std::size_t rows = m.rows();
  const long cols = static_cast<long>(m.cols());
  for (long k = 0; k < offset_lines; ++k) {
    out.repeat(delimiter, cols + offset_fields - 1);
    out.put(line_end);
  }
  for (std::size_t i = 1; i <= rows; ++i) {
    out.repeat(delimiter, offset_fields);
    for (long j = 1; j <= cols; ++j) {
      out.put(num2str(m(i, static_cast<std::size_t>(j))));
      if (j < cols) out.put(delimiter);
    }
    out.put(line_end);
  }
  out.close(file);
}

}  // namespace kelvora
