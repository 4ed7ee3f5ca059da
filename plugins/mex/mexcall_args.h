#pragma once
// The text side of the mexcall command: command-line arguments to input arrays, and output
// arrays to tab-delimited text.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/mex/mex_host.h"

namespace kelvora::mex {

// An argument or option whose text cannot be used; mexcall exits with status 2 for it.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A double matrix in column-major order.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> column_major;
};

// The matrix of rows separated by ';' or line ends, elements by blanks, tabs or commas.
// Rows with no element are skipped; no rows at all is the 0-by-0 matrix. Throws UsageError
// for an element that is not a number and for rows of different lengths.
Matrix parse_matrix_rows(std::string_view text);

// One input argument:
//   NUMBER          a 1-by-1 double
//   [1 2;3 4]       a double matrix ([] is 0-by-0)
//   u8:[10 20]      a uint8 matrix (integers 0 to 255)
//   sparse:[0 0 1]  a sparse double matrix (only its nonzeros are stored)
//   str:TEXT        a 1-by-n char row of the bytes of TEXT
//   @FILE           a double matrix read from a text file, one row per line
// Throws UsageError for text that fits none of these, and std::runtime_error when FILE
// cannot be read.
ArrayPtr parse_argument(std::string_view text);

// The array as text: one line per row, elements separated by tabs. Doubles have 17
// significant digits (they read back to the same value), uint8 elements are integers, and a
// char array's rows are its characters. An array with no elements gives no text.
std::string format_array(const mxArray& array);

}  // namespace kelvora::mex
