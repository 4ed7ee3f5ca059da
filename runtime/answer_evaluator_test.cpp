#include "runtime/answer_evaluator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace kelvora {
namespace {

using ::testing::HasSubstr;

const double kInf = std::numeric_limits<double>::infinity();

struct Accepted {
  const char* line;
  Value value;
};

TEST(EvaluateAnswerTest, AcceptsNumbersMatricesTextAndArithmetic) {
  const Accepted cases[] = {
      // numbers and names
      {"400", Value::scalar(400)},
      {"  0.2\t", Value::scalar(0.2)},
      {"-30", Value::scalar(-30)},
      {".5", Value::scalar(0.5)},
      {"5.", Value::scalar(5)},
      {"1e-3", Value::scalar(1e-3)},
      {"2.5E+4", Value::scalar(2.5e4)},
      {"1e999", Value::scalar(kInf)},
      {"Inf", Value::scalar(kInf)},
      {"-Inf", Value::scalar(-kInf)},
      {"pi", Value::scalar(std::numbers::pi)},
      // precedence and associativity
      {"1 + 2 * 3", Value::scalar(7)},
      {"(1 + 2) * 3", Value::scalar(9)},
      {"10 - 4 - 3", Value::scalar(3)},
      {"8 / 4 / 2", Value::scalar(1)},
      {"-2^2", Value::scalar(-4)},
      {"2^3^2", Value::scalar(64)},
      {"2^-1", Value::scalar(0.5)},
      {"2^-3^2", Value::scalar(1.0 / 64)},
      {"--3", Value::scalar(3)},
      {"+-+3", Value::scalar(-3)},
      {"(-8)^(1/3*3)", Value::scalar(-8)},
      // brackets
      {"[]", Value::empty()},
      {"[ ; ]", Value::empty()},
      {"[8.6 30]", Value::row({8.6, 30})},
      {"[8.6,30,]", Value::row({8.6, 30})},
      {"[1, 2; 3, 4]", Value::matrix(2, 2, {1, 3, 2, 4})},
      {"[1 2;3 4;]", Value::matrix(2, 2, {1, 3, 2, 4})},
      {"[1;2;3]", Value::column({1, 2, 3})},
      {"[1 -2]", Value::row({1, -2})},
      {"[1 - 2]", Value::scalar(-1)},
      {"[1 -2 + 3]", Value::row({1, 1})},
      {"[1 +2]", Value::row({1, 2})},
      {"[1 (2 -3)]", Value::row({1, -1})},
      {"[[1;2] [3;4]]", Value::matrix(2, 2, {1, 2, 3, 4})},
      {"[[1 2]; 3 4]", Value::matrix(2, 2, {1, 3, 2, 4})},
      {"[1 [] 2]", Value::row({1, 2})},
      {"[2*[1 2]; 3 4]", Value::matrix(2, 2, {2, 3, 4, 4})},
      // text
      {"'mydata.txt'", Value::text("mydata.txt")},
      {"'it''s'", Value::text("it's")},
      {"''", Value::text("")},
      {"['ab' 'c']", Value::text("abc")},
      {"['ab', '']", Value::text("ab")},
      // element-wise + and - with a single number spread over every element
      {"[1 2] + 1", Value::row({2, 3})},
      {"10 - [1 2]", Value::row({9, 8})},
      {"[1 2; 3 4] - [1 1; 1 1]", Value::matrix(2, 2, {0, 2, 1, 3})},
      {"[] + 1", Value::empty()},
      // matrix product, division by a single number
      {"[1 2] * [3; 4]", Value::scalar(11)},
      {"[1; 2] * [3 4]", Value::matrix(2, 2, {3, 6, 4, 8})},
      {"[1 2; 3 4] * [5; 6]", Value::column({17, 39})},
      {"2 * [1 2]", Value::row({2, 4})},
      {"[2 4] / 2", Value::row({1, 2})},
      // text in arithmetic counts by its character codes
      {"'a' + 0", Value::scalar(97)},
      {"+'ab'", Value::row({97, 98})},
      {"-'a'", Value::scalar(-97)},
  };
  for (const Accepted& c : cases) {
    EXPECT_EQ(evaluate_answer(c.line), c.value) << c.line;
  }
}

TEST(EvaluateAnswerTest, NotANumberIsANumber) {
  const Value v = evaluate_answer("NaN");
  ASSERT_TRUE(v.is_numeric() && v.is_scalar());
  EXPECT_TRUE(std::isnan(v(1)));
}

TEST(EvaluateAnswerTest, BlankLineIsTheEmptyMatrix) {
  EXPECT_EQ(evaluate_answer(""), Value::empty());
  EXPECT_EQ(evaluate_answer(" \t "), Value::empty());
}

struct Refused {
  std::string line;
  const char* problem;  // part of the message
  std::size_t column;
};

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(EvaluateAnswerTest, RefusesWhatIsNotAValue) {
  // Short lines that ask for more than any answer may hold or compute.
  const std::string column_20000 = "[" + repeated("1;", 20000) + "]";
  const std::string row_20000 = "[" + repeated("1 ", 20000) + "]";
  const std::string square_1000 = "[" + repeated("1;", 1000) + "]*[" + repeated("1 ", 1000) + "]";
  const std::string square_2237 = "[" + repeated("1;", 2237) + "]*[" + repeated("1 ", 2237) + "]";
  const std::string text_of_1e7 = "'" + std::string(10'000'001, 'a') + "'";
  const Refused cases[] = {
      {"mydata.txt", "unknown name \"mydata\"", 1},
      {"1 + x", "unknown name \"x\"", 5},
      {"inf", "unknown name \"inf\"", 1},
      {"exit", "unknown name \"exit\"", 1},
      {"system('ls')", "unknown name \"system\"", 1},
      {"[1 2", "no closing \"]\"", 1},
      {"[1 2]]", "unexpected \"]\"", 6},
      {"(1 + 2", "no closing \")\"", 1},
      {"1 + 2)", "unexpected \")\"", 6},
      {"'abc", "no closing quote", 1},
      {"[1 2; 3]", "rows have different lengths (2 and 1 columns)", 1},
      {"[[1;2] 3]", "different numbers of rows", 1},
      {"1 +", "a value is missing", 4},
      {"2 *", "a value is missing", 4},
      {"()", "hold no value", 1},
      {"[1,,2]", "a value is missing before \",\"", 4},
      {"[1 -]", "a value is missing before \"]\"", 5},
      {"1e", "no digits in its exponent", 1},
      {"1.2.3", "unexpected \".\"", 4},
      {"[1(2)]", "expected a comma", 3},
      {"'a' 'b'", "unexpected \"'\"", 5},
      {"1;", "unexpected \";\"", 2},
      {"4 5", "unexpected \"5\"", 3},
      {"[1 2] + [1 2 3]", "sizes 1-by-2 and 1-by-3 do not agree for \"+\"", 7},
      {"[1 2] * [3 4]", "cannot be multiplied", 7},
      {"1 / [1 2]", "only by a single number", 3},
      {"[1 2]^2", "single numbers only", 6},
      {"(-8)^(1/3)", "no real value", 5},
      {"[1 'a']", "cannot mix text and numbers", 1},
      {"['ab'; 'cd']", "cannot be stacked", 1},
      {"1 % note", "unexpected \"%\"", 3},
      {"\x01", "a value is missing before character code 1", 1},
      {column_20000 + "*" + row_20000,
       "the result would have 400000000 elements, more than the 10000000 an answer may have",
       column_20000.size() + 1},
      {"[" + square_2237 + " " + square_2237 + "]",
       "the result would have 10008338 elements, more than the 10000000 an answer may have", 1},
      {"[" + column_20000 + "*" + row_20000 + "]", "the result would have 400000000 elements",
       column_20000.size() + 2},
      {text_of_1e7, "the result would have 10000001 elements", 1},
      // Two products of 1e6 elements each, then one of 1e9 multiply-adds.
      {"(" + square_1000 + ")*(" + square_1000 + ")",
       "the answer asks for more than 50000000 element operations", square_1000.size() + 3},
  };
  for (const Refused& c : cases) {
    try {
      const Value v = evaluate_answer(c.line);
      ADD_FAILURE() << c.line.substr(0, 80) << " was accepted";
    } catch (const AnswerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.problem)) << c.line.substr(0, 80);
      EXPECT_EQ(e.column(), c.column) << c.line.substr(0, 80) << ": " << e.what();
      EXPECT_THAT(e.what(), HasSubstr("at column " + std::to_string(c.column)));
    }
  }
}

TEST(EvaluateAnswerTest, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep = std::string(100000, '[') + "1" + std::string(100000, ']');
  EXPECT_THROW(evaluate_answer(deep), AnswerError);
  const std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_THROW(evaluate_answer(parens), AnswerError);
  // A long run of signs is a loop, not a recursion, and stays allowed.
  EXPECT_EQ(evaluate_answer(std::string(100000, '-') + "1"), Value::scalar(1));
  // Nesting within the limit is fine.
  EXPECT_EQ(evaluate_answer(std::string(150, '(') + "1" + std::string(150, ')')), Value::scalar(1));
}

}  // namespace
}  // namespace kelvora
