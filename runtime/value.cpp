#include "runtime/value.h"

#include <algorithm>
#include <charconv>
#include <ostream>

#include "runtime/run_error.h"

namespace kelvora {

Value Value::text(std::string_view s) {
  std::vector<double> codes;
  codes.reserve(s.size());
  for (unsigned char ch : s) codes.push_back(ch);
  // An empty text is still text, shaped 0-by-0 like an empty quoted string.
  return Value(s.empty() ? 0 : 1, s.size(), std::move(codes), true);
}

Value Value::row(std::vector<double> elements) {
  const std::size_t n = elements.size();
  return n == 0 ? empty() : Value(1, n, std::move(elements), false);
}

Value Value::column(std::vector<double> elements) {
  const std::size_t n = elements.size();
  return n == 0 ? empty() : Value(n, 1, std::move(elements), false);
}

Value Value::matrix(std::size_t rows, std::size_t cols, std::vector<double> column_major) {
  if (column_major.size() != rows * cols) error("Matrix dimensions do not match its elements.");
  return Value(rows, cols, std::move(column_major), false);
}

std::string Value::str() const {
  std::string s;
  s.reserve(data_.size());
  for (double code : data_) s.push_back(static_cast<char>(static_cast<unsigned char>(code)));
  return s;
}

double Value::operator()(std::size_t i) const {
  if (i < 1 || i > data_.size()) {
    error("Index exceeds matrix dimensions: element " + std::to_string(i) + " of " +
          std::to_string(data_.size()) + ".");
  }
  return data_[i - 1];
}

double Value::operator()(std::size_t i, std::size_t j) const {
  if (i < 1 || j < 1 || i > rows_ || j > cols_) {
    error("Index exceeds matrix dimensions: (" + std::to_string(i) + "," + std::to_string(j) +
          ") of a " + std::to_string(rows_) + "-by-" + std::to_string(cols_) + " matrix.");
  }
  return data_[(j - 1) * rows_ + (i - 1)];
}

void Value::resize(std::size_t rows, std::size_t cols) {
  std::vector<double> grown(rows * cols, 0.0);
  for (std::size_t j = 0; j < cols_; ++j) {
    for (std::size_t i = 0; i < rows_; ++i) grown[j * rows + i] = data_[j * rows_ + i];
  }
  data_ = std::move(grown);
  rows_ = rows;
  cols_ = cols;
}

void Value::set(std::size_t i, double x) {
  if (i < 1) error("Index into matrix must be positive.");
  if (absent_) *this = empty();
  if (i > data_.size()) {
    if (data_.empty() || rows_ == 1) {
      resize(1, i);
    } else if (cols_ == 1) {
      resize(i, 1);
    } else {
      error("In an assignment A(I) = B, a matrix A cannot be resized.");
    }
  }
  data_[i - 1] = x;
}

void Value::set(std::size_t i, const Value& x) {
  if (x.numel() != 1) {
    error("In an assignment A(I) = B, the number of elements in B and I must be the same: B has " +
          std::to_string(x.numel()) + " elements where one number is needed.");
  }
  set(i, x.data_[0]);
}

void Value::set(std::size_t i, std::size_t j, double x) {
  if (i < 1 || j < 1) error("Index into matrix must be positive.");
  if (absent_) *this = empty();
  if (i > rows_ || j > cols_) resize(std::max(i, rows_), std::max(j, cols_));
  data_[(j - 1) * rows_ + (i - 1)] = x;
}

bool Value::all_equal(double x) const {
  return !data_.empty() &&
         std::all_of(data_.begin(), data_.end(), [x](double e) { return e == x; });
}

bool Value::is_true() const {
  return !data_.empty() && std::all_of(data_.begin(), data_.end(), [](double e) { return e != 0; });
}

double Value::to_scalar(std::string_view what) const {
  if (absent_) undefined_variable(what);
  if (text_ || data_.size() != 1) {
    error("\"" + std::string(what) + "\" must be a single number, but it is a " +
          std::to_string(rows_) + "-by-" + std::to_string(cols_) + (text_ ? " text." : " matrix."));
  }
  return data_[0];
}

bool operator==(const Value& a, const Value& b) {
  return a.absent_ == b.absent_ && a.text_ == b.text_ && a.rows_ == b.rows_ && a.cols_ == b.cols_ &&
         a.data_ == b.data_;
}

namespace {

// The shortest text that reads back as exactly x, so values that differ only in their last
// bit print differently.
std::string exact_text(double x) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
  return std::string(buffer, end);
}

}  // namespace

void PrintTo(const Value& v, std::ostream* out) {
  if (v.absent_) {
    *out << "absent";
  } else if (v.text_) {
    *out << "text '" << v.str() << "'";
  } else {
    *out << v.rows_ << "-by-" << v.cols_ << " [";
    for (std::size_t i = 0; i < v.rows_; ++i) {
      for (std::size_t j = 0; j < v.cols_; ++j) {
        *out << (j > 0 ? " " : "") << exact_text(v.data_[j * v.rows_ + i]);
      }
      *out << (i + 1 < v.rows_ ? "; " : "");
    }
    *out << "]";
  }
}

}  // namespace kelvora
