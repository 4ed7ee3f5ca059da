#pragma once
// `dlmwrite`: a matrix as delimited text, one matrix row per line.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/value.h"

namespace kelvora {

// `dlmwrite(filename, m, dlm, r, c)`: writes `m` to the file `filename`, replacing it.
// Absent trailing inputs are not given; the inputs given count up to the last one present.
//
// Checks, in this order: a filename that is not text stops the run with "FILENAME must be a
// string."; fewer than two inputs with "Requires at least 2 input arguments."; a file that
// cannot be opened with "Could not open file <filename>", before anything is written.
//
// Layout: `r` offset lines (default 0) of (columns + `c` - 1) delimiters; then per row,
// `c` delimiters (default 0) and the row's numbers with one delimiter between neighbours;
// every line ends in a line feed. Each number is num2str's text, the shortest that reads
// back to the same double, so the file holds every bit of the matrix. The delimiter is
// `dlm` (default ",") after escape processing, so "\t" is a tab; a numeric `dlm` is read as
// character codes. Bytes are written as they are, with no line-end translation.
//
// The file appears whole (WholeFile): a regular file is written under a temporary name and
// renamed over `filename` when complete, so a failed write leaves the earlier file, or no
// file, never a partial one; pipes and devices are written in place. Every write, the close
// and the rename are checked: a failure (a full disk, say) stops the run with "Could not
// write file <filename>: <the system's reason>". Offsets r and c that are not finite
// numbers stop the run before the file is opened.
void dlmwrite(const Value& filename, const Value& m, const Value& dlm = Value(),
              const Value& r = Value(), const Value& c = Value());

// The text `dlmwrite(filename, m, dlm)` writes, made row by row as the rows of `m` become
// known: a batch's rows are final interval by interval, so their text can be made while the
// batch runs (on another thread) instead of after it. Each row is the same text as dlmwrite's,
// byte for byte. `expected_bytes` sizes the text up front (it grows past it as needed).
//
// Example:
//   DelimitedRows rows(Value::text("\\t"), 2000 * 18 * 20);
//   rows.add(first_row);  // ... every row in order
//   dlmwrite(Value::text("output.txt"), rows);  // as dlmwrite(filename, m, "\\t")
class DelimitedRows {
 public:
  DelimitedRows(const Value& dlm, std::size_t expected_bytes);

  void add(std::span<const double> row);
  std::string_view text() const { return {text_.get(), used_}; }

  // The sink the rows are formatted into (as WholeFile's room, commit and write).
  char* room(std::size_t n);
  void commit(char* end) { used_ = static_cast<std::size_t>(end - text_.get()); }
  void write(std::string_view bytes);

 private:
  std::string delimiter_;
  std::string line_end_;
  std::size_t expected_bytes_;
  std::unique_ptr<char[]> text_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Writes the rows' text to `filename` with dlmwrite's checks and errors for a filename and
// a file (not text: "FILENAME must be a string."; "Could not open file <filename>"; "Could
// not write file <filename>: <reason>"), appearing whole as dlmwrite's files do.
void dlmwrite(const Value& filename, const DelimitedRows& rows);

}  // namespace kelvora
