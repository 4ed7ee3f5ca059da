#include "runtime/answer_evaluator.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace kelvora {

namespace {

// Deepest nesting of brackets and parentheses in one answer. Real answers nest a
// few levels; the limit keeps the recursive parser far from the end of the stack whatever
// the line holds.
constexpr int kMaxNesting = 200;

// Most elements any value of an answer may have: 1e7 doubles, 80 MB. The largest real answer is
// a group of nine numbers; the limit is far above that and still refuses a short line that asks
// for gigabytes, such as a 20000-element column times a 20000-element row (4e8 elements).
constexpr std::size_t kMaxElements = 10'000'000;

// Most arithmetic one answer may ask for, in element operations (every element computed or
// copied, every multiply-add of a matrix product): well under a second. Without it a line of
// "+1" repeated on a value of 1e7 elements would run for hours, two characters per 1e7
// operations; with it the values alive at once also stay below 400 MB.
constexpr std::size_t kMaxWork = 50'000'000;

// The names an answer may use; everything else is refused, never looked up.
struct Constant {
  std::string_view name;
  double value;
};
constexpr Constant kConstants[] = {
    {"Inf", std::numeric_limits<double>::infinity()},
    {"NaN", std::numeric_limits<double>::quiet_NaN()},
    {"pi", std::numbers::pi},
};

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t';
}
bool is_digit(char ch) {
  return ch >= '0' && ch <= '9';
}
bool is_letter(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
bool is_name_char(char ch) {
  return is_letter(ch) || is_digit(ch) || ch == '_';
}

// A character as a message shows it: printable ones in quotes, others by their code.
std::string describe(char ch) {
  const auto code = static_cast<unsigned char>(ch);
  if (code >= 0x20 && code < 0x7f) return "\"" + std::string(1, ch) + "\"";
  return "character code " + std::to_string(code);
}

std::string shape_text(const Value& v) {
  return std::to_string(v.rows()) + "-by-" + std::to_string(v.cols());
}

// Numbers of a value; text takes part in arithmetic by its character codes.
Value as_numbers(const Value& v) {
  return v.is_text() ? Value::matrix(v.rows(), v.cols(), v.elements()) : v;
}

class Parser {
 public:
  explicit Parser(std::string_view line) : line_(line) {}

  Value answer() {
    skip_blanks();
    if (at_end()) return Value::empty();
    Value v = expression();
    skip_blanks();
    if (!at_end()) fail("unexpected " + describe(peek()), pos_);
    return v;
  }

 private:
  // + and -, left to right.
  Value expression() {
    Value left = term();
    for (;;) {
      skip_blanks();
      const char op = peek();
      if ((op != '+' && op != '-') || starts_new_element()) return left;
      const std::size_t at = pos_++;
      Value right = term();
      left = elementwise(left, right, op, at);
    }
  }

  // * and /, left to right.
  Value term() {
    Value left = signed_factor();
    for (;;) {
      skip_blanks();
      const char op = peek();
      if (op != '*' && op != '/') return left;
      const std::size_t at = pos_++;
      Value right = signed_factor();
      left = op == '*' ? multiply(left, right, at) : divide(left, right, at);
    }
  }

  // Any run of unary signs, applied after the power they stand before (-2^2 is -4).
  Value signed_factor() {
    skip_blanks();
    const std::size_t at = pos_;
    const Sign sign = read_signs();
    return signed_value(sign, power(), at);
  }

  // ^, left to right; the exponent may carry its own signs (2^-1).
  Value power() {
    Value base = primary();
    for (;;) {
      skip_blanks();
      if (peek() != '^') return base;
      const std::size_t at = pos_++;
      skip_blanks();
      const std::size_t sign_at = pos_;
      const Sign sign = read_signs();
      base = raised(base, signed_value(sign, primary(), sign_at), at);
    }
  }

  Value primary() {
    skip_blanks();
    const char ch = peek();
    const std::size_t at = pos_;
    if (at_end()) fail("a value is missing", at);
    if (is_digit(ch) || (ch == '.' && is_digit(peek(1)))) return Value::scalar(number());
    if (is_letter(ch)) return constant();
    if (ch == '\'') return quoted_text();
    if (ch == '(') return parenthesised();
    if (ch == '[') return bracketed();
    fail("a value is missing before " + describe(ch), at);
  }

  double number() {
    const std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    if (peek() == '.') ++pos_;
    while (is_digit(peek())) ++pos_;
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) {
        fail("the number \"" + std::string(line_.substr(start, pos_ - start)) +
                 "\" has no digits in its exponent",
             start);
      }
      while (is_digit(peek())) ++pos_;
    }
    // strtod rounds to the nearest double and gives Inf past the largest one, like a typed
    // 1e999 should.
    const std::string digits(line_.substr(start, pos_ - start));
    return std::strtod(digits.c_str(), nullptr);
  }

  Value constant() {
    const std::size_t start = pos_;
    while (is_name_char(peek())) ++pos_;
    const std::string_view name = line_.substr(start, pos_ - start);
    for (const Constant& c : kConstants) {
      if (c.name == name) return Value::scalar(c.value);
    }
    fail("unknown name \"" + std::string(name) + "\"", start);
  }

  Value quoted_text() {
    const std::size_t start = pos_++;
    std::string text;
    for (;;) {
      if (at_end()) fail("the text has no closing quote", start);
      const char ch = line_[pos_++];
      if (ch != '\'') {
        text.push_back(ch);
      } else if (peek() == '\'') {  // a doubled quote stands for one
        text.push_back('\'');
        ++pos_;
      } else {
        charge(text.size(), text.size(), start);
        return Value::text(text);
      }
    }
  }

  Value parenthesised() {
    const std::size_t open = pos_++;
    Nesting nesting(*this, open, /*in_brackets=*/false);
    skip_blanks();
    if (peek() == ')') fail("the parentheses hold no value", open);
    Value v = expression();
    skip_blanks();
    if (peek() != ')') fail("the parenthesis has no closing \")\"", open);
    ++pos_;
    return v;
  }

  // [row; row; ...]: each row joined side by side, the rows stacked.
  Value bracketed() {
    const std::size_t open = pos_++;
    Nesting nesting(*this, open, /*in_brackets=*/true);
    std::vector<Value> rows;
    std::size_t elements = 0;
    for (;;) {
      skip_blanks();
      if (at_end()) fail("the bracket has no closing \"]\"", open);
      if (peek() == ']') break;
      if (peek() == ';') {
        ++pos_;  // an empty row adds nothing
        continue;
      }
      rows.push_back(row(open));
      elements = joined_size(elements, rows.back(), open);
    }
    ++pos_;
    return stacked(rows, open);
  }

  // Elements up to the next ";" or "]", separated by commas or blanks.
  Value row(std::size_t open) {
    std::vector<Value> elements;
    std::size_t size = 0;
    for (;;) {
      elements.push_back(expression());
      size = joined_size(size, elements.back(), open);
      skip_blanks();
      const char ch = peek();
      if (ch == ',') {
        ++pos_;
        skip_blanks();
        if (peek() == ']' || peek() == ';') break;  // a trailing comma ends the row
      } else if (ch == ';' || ch == ']' || at_end()) {
        break;
      } else if (!is_blank(line_[pos_ - 1])) {
        fail("expected a comma, blank, \";\" or \"]\" before " + describe(ch), pos_);
      }
    }
    if (peek() == ';') ++pos_;
    return side_by_side(elements, open);
  }

  // Inside brackets a sign with a blank before it and none after it begins a new element.
  bool starts_new_element() const {
    return in_brackets_ && pos_ > 0 && is_blank(line_[pos_ - 1]) && !is_blank(peek(1)) &&
           pos_ + 1 < line_.size();
  }

  enum class Sign { kNone, kPlus, kMinus };

  // Reads a run of unary signs (a loop, so a long run cannot deepen the stack).
  Sign read_signs() {
    Sign sign = Sign::kNone;
    for (;;) {
      skip_blanks();
      if (peek() == '-') {
        sign = sign == Sign::kMinus ? Sign::kPlus : Sign::kMinus;
      } else if (peek() == '+') {
        if (sign == Sign::kNone) sign = Sign::kPlus;
      } else {
        return sign;
      }
      ++pos_;
    }
  }

  // A sign makes numbers of text (+'a' is 97), as all arithmetic does.
  Value signed_value(Sign sign, const Value& v, std::size_t at) {
    if (sign == Sign::kNone) return v;
    charge(v.numel(), v.numel(), at);
    return sign == Sign::kPlus ? as_numbers(v) : negated(v);
  }

  // Counts an operation that makes a value of `elements` elements with `work` element
  // operations, and refuses it before anything is computed when the value would be larger than
  // any answer may hold or the answer's arithmetic would grow too long.
  void charge(std::size_t elements, std::size_t work, std::size_t at) {
    if (elements > kMaxElements) {
      fail("the result would have " + std::to_string(elements) + " elements, more than the " +
               std::to_string(kMaxElements) + " an answer may have",
           at);
    }
    work_ += work;
    if (work_ > kMaxWork) {
      fail("the answer asks for more than " + std::to_string(kMaxWork) + " element operations", at);
    }
  }

  // The elements of values joined so far in brackets, with `v` joined too; refused as soon as
  // the joined value would be too large, before the next element is even read.
  std::size_t joined_size(std::size_t so_far, const Value& v, std::size_t open) {
    const std::size_t size = so_far + v.numel();
    charge(size, v.numel(), open);
    return size;
  }

  // Enters one level of brackets or parentheses and leaves it on scope exit.
  class Nesting {
   public:
    Nesting(Parser& parser, std::size_t at, bool in_brackets)
        : parser_(parser), outer_in_brackets_(parser.in_brackets_) {
      if (++parser_.depth_ > kMaxNesting) {
        parser_.fail("the answer nests more than " + std::to_string(kMaxNesting) + " levels", at);
      }
      parser_.in_brackets_ = in_brackets;
    }
    ~Nesting() {
      --parser_.depth_;
      parser_.in_brackets_ = outer_in_brackets_;
    }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& parser_;
    bool outer_in_brackets_;
  };

  static Value negated(const Value& v) {
    std::vector<double> out = v.elements();
    for (double& x : out) x = -x;
    return Value::matrix(v.rows(), v.cols(), std::move(out));
  }

  // a + b or a - b element by element; a single number combines with every element.
  Value elementwise(const Value& a, const Value& b, char op, std::size_t at) {
    const auto apply = [op](double x, double y) { return op == '+' ? x + y : x - y; };
    return combine(a, b, apply, op, at);
  }

  template <typename Op>
  Value combine(const Value& a, const Value& b, Op apply, char op, std::size_t at) {
    const Value& shape = a.is_scalar() ? b : a;
    if (!a.is_scalar() && !b.is_scalar() && (a.rows() != b.rows() || a.cols() != b.cols())) {
      fail("the sizes " + shape_text(a) + " and " + shape_text(b) + " do not agree for \"" +
               std::string(1, op) + "\"",
           at);
    }
    charge(shape.numel(), shape.numel(), at);
    const std::vector<double>& x = a.elements();
    const std::vector<double>& y = b.elements();
    const bool a_single = a.is_scalar(), b_single = b.is_scalar();
    std::vector<double> out(shape.numel());
    for (std::size_t k = 0; k < out.size(); ++k) {
      out[k] = apply(a_single ? x[0] : x[k], b_single ? y[0] : y[k]);
    }
    return Value::matrix(shape.rows(), shape.cols(), std::move(out));
  }

  Value multiply(const Value& a, const Value& b, std::size_t at) {
    const auto times = [](double x, double y) { return x * y; };
    if (a.is_scalar() || b.is_scalar()) return combine(a, b, times, '*', at);
    if (a.cols() != b.rows()) {
      fail("a " + shape_text(a) + " and a " + shape_text(b) +
               " matrix cannot be multiplied (inner sizes differ)",
           at);
    }
    const std::size_t n = a.rows(), inner = a.cols(), m = b.cols();
    // Both factors hold at most kMaxElements, so neither product overflows a size_t.
    charge(n * m, a.numel() * m, at);
    const std::vector<double>& x = a.elements();
    const std::vector<double>& y = b.elements();
    std::vector<double> out(n * m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t k = 0; k < inner; ++k) {
        const double bkj = y[j * inner + k];
        for (std::size_t i = 0; i < n; ++i) out[j * n + i] += x[k * n + i] * bkj;
      }
    }
    return Value::matrix(n, m, std::move(out));
  }

  Value divide(const Value& a, const Value& b, std::size_t at) {
    if (!b.is_scalar()) fail("division is only by a single number", at);
    return combine(
        a, b, [](double x, double y) { return x / y; }, '/', at);
  }

  Value raised(const Value& base, const Value& exponent, std::size_t at) const {
    if (!base.is_scalar() || !exponent.is_scalar()) fail("\"^\" takes single numbers only", at);
    const double x = base.elements()[0], y = exponent.elements()[0];
    // A negative base to a fractional power has no real value; NaN would hide that.
    if (x < 0 && std::isfinite(y) && y != std::trunc(y)) {
      fail("a negative number to a fractional power has no real value", at);
    }
    return Value::scalar(std::pow(x, y));
  }

  // Elements of one row side by side: numbers of equal row counts, or texts joined.
  Value side_by_side(const std::vector<Value>& elements, std::size_t open) const {
    std::vector<const Value*> parts;
    bool any_text = false, any_numbers = false;
    for (const Value& e : elements) {
      if (e.numel() == 0) continue;  // [] and '' add nothing
      parts.push_back(&e);
      (e.is_text() ? any_text : any_numbers) = true;
    }
    if (any_text && any_numbers) fail("a row cannot mix text and numbers", open);
    if (any_text) {
      std::string joined;
      for (const Value* p : parts) joined += p->str();
      return Value::text(joined);
    }
    std::vector<double> data;
    std::size_t cols = 0;
    for (const Value* p : parts) {
      if (p->rows() != parts.front()->rows()) {
        fail("elements of one row have different numbers of rows (" +
                 std::to_string(parts.front()->rows()) + " and " + std::to_string(p->rows()) + ")",
             open);
      }
      // Column-major: blocks with equal row counts side by side are their data in turn.
      data.insert(data.end(), p->elements().begin(), p->elements().end());
      cols += p->cols();
    }
    if (parts.empty()) return Value::empty();
    return Value::matrix(parts.front()->rows(), cols, std::move(data));
  }

  // Rows stacked: numbers of equal column counts; a text stands alone.
  Value stacked(const std::vector<Value>& rows, std::size_t open) const {
    std::vector<const Value*> parts;
    for (const Value& r : rows) {
      if (r.numel() != 0) parts.push_back(&r);
    }
    if (parts.empty()) return Value::empty();
    if (parts.size() == 1) return *parts.front();
    std::size_t total_rows = 0;
    for (const Value* p : parts) {
      if (p->is_text()) fail("texts cannot be stacked in rows", open);
      if (p->cols() != parts.front()->cols()) {
        fail("rows have different lengths (" + std::to_string(parts.front()->cols()) + " and " +
                 std::to_string(p->cols()) + " columns)",
             open);
      }
      total_rows += p->rows();
    }
    const std::size_t cols = parts.front()->cols();
    std::vector<double> data;
    data.reserve(total_rows * cols);
    for (std::size_t j = 0; j < cols; ++j) {
      for (const Value* p : parts) {
        const auto column = p->elements().begin() + j * p->rows();
        data.insert(data.end(), column, column + p->rows());
      }
    }
    return Value::matrix(total_rows, cols, std::move(data));
  }

  bool at_end() const { return pos_ >= line_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < line_.size() ? line_[pos_ + ahead] : '\0';
  }
  void skip_blanks() {
    while (!at_end() && is_blank(line_[pos_])) ++pos_;
  }
  [[noreturn]] void fail(const std::string& problem, std::size_t at) const {
    throw AnswerError(problem, at + 1);
  }

  std::string_view line_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t work_ = 0;  // element operations charged so far
  // Directly inside brackets, where blanks separate elements (not inside parentheses there).
  bool in_brackets_ = false;
};

}  // namespace

AnswerError::AnswerError(const std::string& problem, std::size_t column)
    : std::runtime_error(problem + " at column " + std::to_string(column)), column_(column) {}

Value evaluate_answer(std::string_view line) {
  return Parser(line).answer();
}

}  // namespace kelvora
