/*
 * Turns argument text into host arrays and arrays back into text. Matrix text is split into rows
 * and then elements, gathered by column into a Matrix, and handed to the maker for the requested
 * class. Formatting walks the same column-major data row by row, with element (i, j) at index j *
 * rows + i. Text that cannot be used raises UsageError, while an unreadable file raises a plain
 * runtime_error.
 */
#include "plugins/mex/mexcall_args.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvora::mex {
namespace {

// The largest uint8 value.
constexpr double kUint8Max = 255;

// substr stops at the end of a text shorter than the prefix, so such a text compares unequal
// instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The pieces point into text and must not outlive it. Neighbouring separators give empty pieces,
// which the callers skip: "1;2;" becomes "1", "2" and "".
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without the min, a search that finds nothing gives npos, and npos + 1 wraps to 0, so the
    // loop would start over forever.
    const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

double parse_number(std::string_view text) {
  // strtod needs a terminated string, which a view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The number must use up the whole text: "1x" stops after the 1 and is refused. Empty text needs
  // its own test because there the end equals the start.
  if (copy.empty() || end != copy.c_str() + copy.size()) {
    throw UsageError("not a number: '" + copy + "'");
  }
  return value;
}

std::vector<double> parse_row(std::string_view text) {
  std::vector<double> row;
  // Counting '\r' as a separator lets files with CRLF line ends parse like the others.
  for (std::string_view element : split(text, " \t\r,")) {
    if (!element.empty()) row.push_back(parse_number(element));
  }
  return row;
}

// The inside of "[...]".
std::string_view bracket_contents(std::string_view text) {
  // The length is tested first because front() and back() are undefined on empty text.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    throw UsageError("not a bracketed matrix: '" + std::string(text) + "'");
  }
  return text.substr(1, text.size() - 2);
}

ArrayPtr uint8_array(const Matrix& m) {
  std::vector<std::uint8_t> bytes;
  for (double x : m.column_major) {
    // Written as a negated condition so that NaN, for which every comparison is false, is refused
    // too. What passes fits the cast below exactly.
    if (!(x >= 0 && x <= kUint8Max && std::floor(x) == x)) {
      throw UsageError("not a uint8 value: " + std::to_string(x));
    }
    bytes.push_back(static_cast<std::uint8_t>(x));
  }
  return make_uint8(m.rows, m.cols, bytes);
}

ArrayPtr double_array(const Matrix& m) {
  return make_double(m.rows, m.cols, m.column_major);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream contents;
  // An empty file sets the fail bit of contents, but str() still returns "", which parses as the
  // 0-by-0 matrix.
  contents << in.rdbuf();
  return contents.str();
}

std::string format_element(const mxArray& array, std::size_t index) {
  if (class_of(array) == ArrayClass::kUint8) return std::to_string(bytes_of(array)[index]);
  char text[32];
  // The longest result, such as -2.2250738585072014e-308, takes 24 characters and a terminator.
  std::snprintf(text, sizeof text, "%.17g", doubles_of(array)[index]);
  return text;
}

std::string format_text_rows(const mxArray& array) {
  std::string text;
  const auto chars = bytes_of(array);
  for (std::size_t i = 0; i < rows_of(array); ++i) {
    // For a 2-by-2 "acbd" the first row takes indexes 0 and 2, giving "ab", and the second 1 and
    // 3, giving "cd".
    for (std::size_t j = 0; j < cols_of(array); ++j) text += chars[j * rows_of(array) + i];
    text += '\n';
  }
  return text;
}

}  // namespace

Matrix parse_matrix_rows(std::string_view text) {
  std::vector<std::vector<double>> rows;
  for (std::string_view line : split(text, ";\n")) {
    std::vector<double> row = parse_row(line);
    // Makes a trailing ';' and blank lines harmless.
    if (row.empty()) continue;
    if (!rows.empty() && row.size() != rows.front().size()) {
      throw UsageError("matrix rows of different lengths");
    }
    rows.push_back(std::move(row));
  }
  Matrix m;
  m.rows = rows.size();
  m.cols = rows.empty() ? 0 : rows.front().size();
  // Reorders from rows to columns: 1 2 and 3 4 are stored as 1, 3, 2, 4.
  for (std::size_t j = 0; j < m.cols; ++j) {
    for (const auto& row : rows) m.column_major.push_back(row[j]);
  }
  return m;
}

ArrayPtr parse_argument(std::string_view text) {
  if (starts_with(text, "str:")) return make_text(text.substr(4));
  if (starts_with(text, "u8:"))
    return uint8_array(parse_matrix_rows(bracket_contents(text.substr(3))));
  if (starts_with(text, "sparse:")) {
    const Matrix m = parse_matrix_rows(bracket_contents(text.substr(7)));
    return make_sparse(m.rows, m.cols, m.column_major);
  }
  if (starts_with(text, "@"))
    return double_array(parse_matrix_rows(read_file(std::string(text.substr(1)))));
  if (starts_with(text, "[")) return double_array(parse_matrix_rows(bracket_contents(text)));
  // Text with no known prefix ends up here, so a misspelt form is reported as not being a number.
  const double value = parse_number(text);
  return make_double(1, 1, std::span<const double>(&value, 1));
}

std::string format_array(const mxArray& array) {
  if (class_of(array) == ArrayClass::kChar) return format_text_rows(array);
  std::string text;
  const std::size_t rows = rows_of(array);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols_of(array); ++j) {
      if (j != 0) text += '\t';
      text += format_element(array, j * rows + i);
    }
    text += '\n';
  }
  return text;
}

}  // namespace kelvora::mex
