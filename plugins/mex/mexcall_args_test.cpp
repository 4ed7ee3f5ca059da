/*
 * Checks argument parsing and array formatting, mostly through parse_argument and format_array
 * rather than their helpers. Parsed arrays are compared by class, shape and column-major elements,
 * so a mix-up of rows and columns shows. One test writes a temporary file to cover the @FILE form.
 */
#include "plugins/mex/mexcall_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace kelvora::mex {
namespace {

using ::testing::ElementsAreArray;

TEST(MexcallArguments, EachFormMakesItsArray) {
  struct Case {
    std::string text;
    ArrayClass array_class;
    std::size_t rows, cols;
    std::vector<double> elements;  // column-major; bytes for char and uint8
  } cases[] = {
      {"2.5", ArrayClass::kDouble, 1, 1, {2.5}},
      {"-1e3", ArrayClass::kDouble, 1, 1, {-1000}},
      {"[1 2;3 4]", ArrayClass::kDouble, 2, 2, {1, 3, 2, 4}},
      {"[1, 2, 3]", ArrayClass::kDouble, 1, 3, {1, 2, 3}},
      {"[1;2;]", ArrayClass::kDouble, 2, 1, {1, 2}},
      {"[]", ArrayClass::kDouble, 0, 0, {}},
      {"u8:[10 20;30 40]", ArrayClass::kUint8, 2, 2, {10, 30, 20, 40}},
      {"u8:[]", ArrayClass::kUint8, 0, 0, {}},
      {"str:a b", ArrayClass::kChar, 1, 3, {'a', ' ', 'b'}},
      {"str:", ArrayClass::kChar, 1, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    ArrayPtr a = parse_argument(k.text);
    EXPECT_EQ(class_of(*a), k.array_class);
    EXPECT_EQ(rows_of(*a), k.rows);
    EXPECT_EQ(cols_of(*a), k.cols);
    // Collects from both accessors and relies on each giving nothing for the other's class, so
    // that one list serves doubles and bytes alike.
    std::vector<double> elements;
    for (double x : doubles_of(*a)) elements.push_back(x);
    for (std::uint8_t b : bytes_of(*a)) elements.push_back(b);
    EXPECT_THAT(elements, ElementsAreArray(k.elements));
  }
}

TEST(MexcallArguments, SparseFormKeepsTheShapeAndStoresTheNonzeros) {
  // By column the input is 0, 0, 2, 0, 0, 4, so the stored values are 2 and then 4.
  ArrayPtr a = parse_argument("sparse:[0 2 0;0 0 4]");
  EXPECT_EQ(class_of(*a), ArrayClass::kDouble);
  EXPECT_TRUE(is_sparse(*a));
  EXPECT_EQ(rows_of(*a), 2u);
  EXPECT_EQ(cols_of(*a), 3u);
  EXPECT_EQ(mxGetPr(a.get())[0], 2.0);
  EXPECT_EQ(mxGetPr(a.get())[1], 4.0);
}

TEST(MexcallArguments, UnusableTextIsAUsageError) {
  for (const char* text : {"", "abc", "1x", "[1 2", "[1 2;3]", "[1 a]", "u8:[256]", "u8:[-1]",
                           "u8:[1.5]", "u8:3", "sparse:3", "sparse:[1 2;3]"}) {
    EXPECT_THROW(parse_argument(text), UsageError) << text;
  }
}

TEST(MexcallArguments, MatrixFileHasOneRowPerLine) {
  char path[] = "/tmp/mexcall_matrixXXXXXX";
  // mkstemp creates the file and writes its unique name into path. The descriptor is closed
  // because the file is reopened by name.
  const int fd = mkstemp(path);
  ASSERT_NE(fd, -1);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes the text before
  // it is read back. The blank line must not count as a row.
  std::ofstream(path) << "1 2 3\n\n4\t5 6\n";
  ArrayPtr a = parse_argument(std::string("@") + path);
  EXPECT_EQ(rows_of(*a), 2u);
  EXPECT_EQ(cols_of(*a), 3u);
  EXPECT_THAT(doubles_of(*a), ElementsAreArray({1, 4, 2, 5, 3, 6}));
  // Removing the file also sets up the unreadable case below.
  std::remove(path);
  EXPECT_THROW(parse_argument(std::string("@") + path), std::runtime_error);
}

TEST(MexcallOutput, RowsAreTabDelimitedAndNumbersRoundTrip) {
  const double values[] = {0.1, 1.0 / 3, -2, 1e300};
  ArrayPtr d = make_double(2, 2, values);
  const std::string text = format_array(*d);
  // The values are in column order, so 0.1 and -2 share the first line. Seventeen digits show 0.1
  // as 0.10000000000000001.
  EXPECT_EQ(text, "0.10000000000000001\t-2\n0.33333333333333331\t1.0000000000000001e+300\n");
  EXPECT_EQ(std::strtod("0.33333333333333331", nullptr), 1.0 / 3);

  const std::uint8_t bytes[] = {10, 30, 20, 40};
  EXPECT_EQ(format_array(*make_uint8(2, 2, bytes)), "10\t20\n30\t40\n");
  EXPECT_EQ(format_array(*make_char(2, 2, "acbd")), "ab\ncd\n");
  // Three columns but no rows, so not even a line end is printed.
  EXPECT_EQ(format_array(*make_double(0, 3)), "");
}

}  // namespace
}  // namespace kelvora::mex
