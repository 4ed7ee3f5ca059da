#include "present/results_file.h"

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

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

// One row: `count` numbers, `stride` apart from `first`, with a delimiter between neighbours,
// then the line end. Each number's text goes straight into the sink's buffer (WholeFile, or
// DelimitedRows' text).
template <class Sink>
void put_row(Sink& out, const double* first, std::size_t count, std::size_t stride,
             std::string_view delimiter, std::string_view line_end) {
  for (std::size_t j = 0; j < count; ++j) {
    if (j > 0) out.write(delimiter);
    out.commit(put_number(out.room(kNumberTextCapacity), first[j * stride]));
  }
  out.write(line_end);
}

// The matrix, row by row, with its offsets.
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
    put_row(out, column_major.data() + i, cols, rows, layout.delimiter, layout.line_end);
  }
}

std::string delimiter_of(const Value& dlm, int given) {
  return given < 3 ? std::string(",") : sprintf_escapes(dlm.str());
}

// The file's checks, opening, writing and closing, the same for every way its text is made.
template <class WriteText>
void write_file(const Value& filename, WriteText&& write) {
  const std::string name = filename.str();
  std::optional<WholeFile> out;
  try {
    out.emplace(name);
  } catch (const std::system_error&) {
    error("Could not open file " + name);
  }
  try {
    write(*out);
    out->close();
  } catch (const std::system_error& e) {
    error("Could not write file " + name + ": " + e.code().message());
  }
}

}  // namespace

void dlmwrite(const Value& filename, const Value& m, const Value& dlm, const Value& r,
              const Value& c) {
  if (!filename.is_text()) error("FILENAME must be a string.");
  const int given = inputs_given({&filename, &m, &dlm, &r, &c});
  if (given < 2) error("Requires at least 2 input arguments.");

  const Layout layout{
      .delimiter = delimiter_of(dlm, given),
      .line_end = sprintf_escapes("\\n"),
      .offset_lines = given < 4 ? 0 : offset_count(r, "R"),
      .offset_fields = given < 5 ? 0 : offset_count(c, "C"),
  };
  write_file(filename, [&](WholeFile& out) { write_text(out, m, layout); });
}

DelimitedRows::DelimitedRows(const Value& dlm, std::size_t expected_bytes)
    : delimiter_(delimiter_of(dlm, 3)),
      line_end_(sprintf_escapes("\\n")),
      expected_bytes_(expected_bytes) {}

void DelimitedRows::add(std::span<const double> row) {
  put_row(*this, row.data(), row.size(), 1, delimiter_, line_end_);
}

// The text's memory is left uninitialised (only the bytes written are ever read) and taken
// when the first row comes, on the thread that makes the text.
char* DelimitedRows::room(std::size_t n) {
  if (capacity_ - used_ < n) {
    const std::size_t capacity = std::max({expected_bytes_, 2 * capacity_, used_ + n});
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    std::copy(text_.get(), text_.get() + used_, larger.get());
    text_ = std::move(larger);
    capacity_ = capacity;
  }
  return text_.get() + used_;
}

void DelimitedRows::write(std::string_view bytes) {
  char* at = room(bytes.size());
  std::copy(bytes.begin(), bytes.end(), at);
  used_ += bytes.size();
}

void dlmwrite(const Value& filename, const DelimitedRows& rows) {
  if (!filename.is_text()) error("FILENAME must be a string.");
  write_file(filename, [&](WholeFile& out) { out.write(rows.text()); });
}

}  // namespace kelvora
