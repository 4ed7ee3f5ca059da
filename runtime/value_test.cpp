#include "runtime/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

using ::testing::HasSubstr;

// The message of the run-time error `action` raises, or "" when it raises none.
template <typename Action>
std::string run_error_of(Action action) {
  try {
    action();
  } catch (const RunError& e) {
    return e.what();
  }
  return "";
}

TEST(ValueTest, LinearAssignmentGrowsRowsAndColumnsWithZeroFill) {
  Value grown;  // absent, like a variable not yet assigned
  grown.set(3, 7);
  EXPECT_EQ(grown, Value::row({0, 0, 7}));

  Value row = Value::row({1, 2});
  row.set(5, 9);
  EXPECT_EQ(row, Value::row({1, 2, 0, 0, 9}));

  Value column = Value::column({1, 2});
  column.set(4, 9);
  EXPECT_EQ(column, Value::column({1, 2, 0, 9}));

  Value scalar = Value::scalar(4);
  scalar.set(2, 5);
  EXPECT_EQ(scalar, Value::row({4, 5}));

  Value in_place = Value::matrix(2, 2, {1, 2, 3, 4});
  in_place.set(3, 30);
  EXPECT_EQ(in_place, Value::matrix(2, 2, {1, 2, 30, 4}));
}

TEST(ValueTest, TwoIndexAssignmentGrowsTheMatrixWithZeroFill) {
  Value m = Value::matrix(2, 2, {1, 2, 3, 4});
  m.set(3, 1, 5);
  EXPECT_EQ(m, Value::matrix(3, 2, {1, 2, 5, 3, 4, 0}));
  m.set(1, 3, 6);
  EXPECT_EQ(m, Value::matrix(3, 3, {1, 2, 5, 3, 4, 0, 6, 0, 0}));
  EXPECT_EQ(m(2, 1), 2);
  EXPECT_EQ(m(1, 3), 6);
  EXPECT_EQ(m(7), 6);

  Value e = Value::empty();
  e.set(2, 3, 1);
  EXPECT_EQ(e, Value::matrix(2, 3, {0, 0, 0, 0, 0, 1}));
}

TEST(ValueTest, MatrixCannotGrowByOneLinearIndex) {
  Value m = Value::matrix(2, 2, {1, 2, 3, 4});
  EXPECT_THAT(run_error_of([&] { m.set(5, 1); }), HasSubstr("cannot be resized"));
  EXPECT_EQ(m, Value::matrix(2, 2, {1, 2, 3, 4}));
  EXPECT_THAT(run_error_of([&] { m.set(0, 1); }), HasSubstr("must be positive"));
  EXPECT_THAT(run_error_of([&] { m.set(1, 0, 1); }), HasSubstr("must be positive"));
}

TEST(ValueTest, ReadingOutsideTheValueIsARunError) {
  const Value r = Value::row({1, 2});
  EXPECT_THAT(run_error_of([&] { (void)r(3); }), HasSubstr("Index exceeds"));
  EXPECT_THAT(run_error_of([&] { (void)r(0); }), HasSubstr("Index exceeds"));
  EXPECT_THAT(run_error_of([&] { (void)r(2, 1); }), HasSubstr("Index exceeds"));
  EXPECT_THAT(run_error_of([] {
                (void)Value::matrix(2, 2, {1, 2, 3});
              }),
              HasSubstr("do not match"));
}

struct TruthCase {
  const char* what;
  Value value;
  bool equals_one;
  bool is_true;
};

TEST(ValueTest, TruthOfComparisonsAndConditions) {
  const TruthCase cases[] = {
      {"empty", Value::empty(), false, false},
      {"absent", Value(), false, false},
      {"empty text", Value::text(""), false, false},
      {"one", Value::scalar(1), true, true},
      {"zero", Value::scalar(0), false, false},
      {"all ones", Value::matrix(2, 2, {1, 1, 1, 1}), true, true},
      {"ones and a two", Value::row({1, 2, 1}), false, true},
      {"a zero among them", Value::matrix(2, 1, {1, 0}), false, false},
      {"text of code 1", Value::text("\x01"), true, true},
      {"text", Value::text("ab"), false, true},
  };
  for (const TruthCase& c : cases) {
    EXPECT_EQ(c.value.all_equal(1), c.equals_one) << c.what;
    EXPECT_EQ(c.value.is_true(), c.is_true) << c.what;
  }
  EXPECT_TRUE(Value::text("aa").all_equal('a'));
}

TEST(ValueTest, ToScalarAcceptsOnlyOneNumber) {
  EXPECT_EQ(Value::scalar(0.2).to_scalar("si"), 0.2);
  EXPECT_EQ(run_error_of([] { (void)Value().to_scalar("stime"); }),
            "Undefined variable \"stime\": it has no value at this point.");
  EXPECT_EQ(run_error_of([] {
              (void)Value::row({1, 2}).to_scalar("stime");
            }),
            "\"stime\" must be a single number, but it is a 1-by-2 matrix.");
  EXPECT_EQ(run_error_of([] { (void)Value::empty().to_scalar("si"); }),
            "\"si\" must be a single number, but it is a 0-by-0 matrix.");
  EXPECT_EQ(run_error_of([] { (void)Value::text("a").to_scalar("type"); }),
            "\"type\" must be a single number, but it is a 1-by-1 text.");
}

TEST(ValueTest, TextKeepsItsCharactersAndKind) {
  const Value t = Value::text("output.txt");
  EXPECT_TRUE(t.is_text());
  EXPECT_FALSE(t.is_numeric());
  EXPECT_EQ(t.rows(), 1u);
  EXPECT_EQ(t.cols(), 10u);
  EXPECT_EQ(t.str(), "output.txt");
  EXPECT_EQ(t(1), 'o');
  EXPECT_NE(t, Value::row(std::vector<double>(t.elements())));
  EXPECT_TRUE(Value::text("").is_empty());
}

TEST(ValueTest, CopiesAreIndependent) {
  const Value original = Value::row({1, 2, 3});
  Value copy = original;
  copy.set(2, 20);
  copy.set(5, 50);
  EXPECT_EQ(original, Value::row({1, 2, 3}));
  EXPECT_EQ(copy, Value::row({1, 20, 3, 0, 50}));
}

TEST(ValueTest, LengthIsTheLargerDimension) {
  EXPECT_EQ(Value::empty().length(), 0u);
  EXPECT_EQ(Value::column({1, 2, 3}).length(), 3u);
  EXPECT_EQ(Value::matrix(2, 4, std::vector<double>(8)).length(), 4u);
}

TEST(ValueTest, PrintsKindShapeAndExactElements) {
  EXPECT_EQ(testing::PrintToString(Value::matrix(2, 2, {1, 2, 3.5, 0.1})), "2-by-2 [1 3.5; 2 0.1]");
  EXPECT_EQ(testing::PrintToString(Value::scalar(0.1 + 0.2)), "1-by-1 [0.30000000000000004]");
  EXPECT_EQ(testing::PrintToString(Value::text("ab")), "text 'ab'");
  EXPECT_EQ(testing::PrintToString(Value::empty()), "0-by-0 []");
  EXPECT_EQ(testing::PrintToString(Value()), "absent");
}

}  // namespace
}  // namespace kelvora
