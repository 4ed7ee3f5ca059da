#include "present/results_file.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "runtime/number_text.h"
#include "runtime/run_error.h"
#include "runtime/whole_file.h"

namespace kelvora {

namespace {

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

// The text around the numbers.
struct Layout {
  std::string delimiter;
  std::string line_end;
  long offset_lines;
  long offset_fields;
};

void repeat(WholeFile& out, const std::string& text, long times) {
  for (long k = 0; k < times; ++k) out.write(text);
}

// The matrix, row by row, with its offsets. Each number's text goes straight into the
// file's buffer.
void write_text(WholeFile& out, const Value& m, const Layout& layout) {
  const std::size_t rows = m.rows();
  const std::size_t cols = m.cols();
  const std::vector<double>& column_major = m.elements();
  for (long k = 0; k < layout.offset_lines; ++k) {
    repeat(out, layout.delimiter, static_cast<long>(cols) + layout.offset_fields - 1);
    out.write(layout.line_end);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    repeat(out, layout.delimiter, layout.offset_fields);
    for (std::size_t j = 0; j < cols; ++j) {
      if (j > 0) out.write(layout.delimiter);
      out.commit(put_number(out.room(kNumberTextCapacity), column_major[j * rows + i]));
    }
    out.write(layout.line_end);
  }
}

}  // namespace

void dlmwrite(const Value& filename, const Value& m, const Value& dlm, const Value& r,
              const Value& c) {
  if (!filename.is_text()) error("FILENAME must be a string.");
  const int given = inputs_given({&filename, &m, &dlm, &r, &c});
  if (given < 2) error("Requires at least 2 input arguments.");

  const Layout layout{
      .delimiter = given < 3 ? std::string(",") : sprintf_escapes(dlm.str()),
      .line_end = sprintf_escapes("\\n"),
      .offset_lines = given < 4 ? 0 : offset_count(r, "R"),
      .offset_fields = given < 5 ? 0 : offset_count(c, "C"),
  };

  const std::string name = filename.str();
  std::optional<WholeFile> out;
  try {
    out.emplace(name);
  } catch (const std::system_error&) {
    error("Could not open file " + name);
  }
  try {
    write_text(*out, m, layout);
    out->close();
  } catch (const std::system_error& e) {
    error("Could not write file " + name + ": " + e.code().message());
  }
}

}  // namespace kelvora
