/*
 * Runs `plotvat` on a synthetic result matrix and inspects the figures recorded by `Graphics`.
 * Matrix entries encode their own column and row, so the numbers in a drawn line tell which column
 * was plotted and whether it was scaled. The tests cover the order and layout of the groups, the
 * column behind selected cells, choices that draw nothing, and errors for absent or too narrow
 * inputs. They also pin down that choice 1 reuses an open figure while choice 2 opens a new one.
 */
#include "present/result_plots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr std::size_t kRows = 3;
constexpr std::size_t kCols = 18;
// Column 5 holds a value found in no other column, so a drawn feed temperature would show.
constexpr double kFeedTemperatureMark = 296.123;

// A result matrix whose entry (i, j) is 100 j + i, time 0.25 i, column 5 marked, and an acid
// flow of 0.0001 L/h.
Value result_matrix() {
  std::vector<double> data(kRows * kCols);
  for (std::size_t j = 1; j <= kCols; ++j) {
    for (std::size_t i = 1; i <= kRows; ++i) {
      // Entry (2, 4) is 402: the hundreds give the column and the remainder the row.
      double v = 100.0 * j + i;
      if (j == 1) v = 0.25 * i;
      if (j == 5) v = kFeedTemperatureMark;
      if (j == 15) v = 0.0001;
      // Elements are stored column by column while i and j count from 1. Entry (2, 4) goes to
      // index 3 * 3 + 1 = 10.
      data[(j - 1) * kRows + (i - 1)] = v;
    }
  }
  return Value::matrix(kRows, kCols, data);
}

std::vector<std::string> ylabels(const Figure& figure) {
  std::vector<std::string> out;
  for (const Axes& axes : figure.axes) out.push_back(axes.ylabel);
  return out;
}

TEST(PlotvatTest, AllGroupsOpenFourFiguresInTheirOrderWithTheirLabels) {
  Graphics graphics;
  plotvat(graphics, Value::scalar(5), result_matrix());
  const auto& figures = graphics.figures();
  ASSERT_EQ(figures.size(), 4u);

  std::vector<std::pair<int, int>> grids;
  for (const Figure& figure : figures) {
    grids.emplace_back(figure.axes.front().place.rows, figure.axes.front().place.cols);
  }
  // The 2 by 1 grid of the controlled variables comes third, because choice 5 draws the groups in
  // the order 1, 3, 2, 4.
  EXPECT_THAT(grids,
              ElementsAre(std::pair{2, 2}, std::pair{2, 2}, std::pair{2, 1}, std::pair{3, 2}));
  EXPECT_THAT(ylabels(figures[0]),
              ElementsAre("Acid flow rate, mL/h", "Base flow rate, mL/h",
                          "Cold water flow rate, L/h", "Hot water flow rate, L/h"));
  EXPECT_THAT(ylabels(figures[1]),
              ElementsAre("Aeration rate, L/h", "Agitator power, W", "Substrate feed rate, L/h",
                          "Generated heat, kcal/h"));
  EXPECT_THAT(ylabels(figures[2]), ElementsAre("pH", "Temperature, K"));
  EXPECT_THAT(ylabels(figures[3]),
              ElementsAre("Substrate conc., g/L", "DO, % saturation", "Biomass conc., g/L",
                          "Penicillin conc., g/L", "Culture vol., L", "CO_2 conc., mmole/L"));
  for (const Figure& figure : figures) {
    // The x label is set in a second pass over the cells. Finding both label and line here shows
    // that selecting a cell again neither cleared it nor added another axes.
    for (std::size_t k = 0; k < figure.axes.size(); ++k) {
      const Axes& axes = figure.axes[k];
      EXPECT_EQ(axes.place.cell, static_cast<int>(k) + 1);
      EXPECT_EQ(axes.xlabel, "Time, h");
      // This must be an ASSERT: the next line dereferences the optional, which is undefined when
      // it is empty.
      ASSERT_TRUE(axes.line.has_value());
      EXPECT_THAT(axes.line->x, ElementsAre(0.25, 0.5, 0.75));
    }
  }
}

TEST(PlotvatTest, EachCellPlotsItsColumnAndFlowsAreShownInMillilitres) {
  Graphics graphics;
  plotvat(graphics, Value::scalar(5), result_matrix());
  const auto& f = graphics.figures();
  // The product 0.0001 * 1000 may be off from 0.1 by rounding, hence the tolerant comparison; the
  // columns below hold whole numbers and compare exactly.
  EXPECT_THAT(f[0].axes[0].line->y, Each(::testing::DoubleEq(0.1)));  // 0.0001 L/h acid
  // Column 16 holds 1601 to 1603 L/h, and the factor 1000 turns them into mL/h. The water flow in
  // column 18 keeps its values.
  EXPECT_THAT(f[0].axes[1].line->y, ElementsAre(1601000, 1602000, 1603000));
  EXPECT_THAT(f[0].axes[3].line->y, ElementsAre(1801, 1802, 1803));
  EXPECT_THAT(f[1].axes[0].line->y, ElementsAre(201, 202, 203));
  EXPECT_THAT(f[1].axes[3].line->y, ElementsAre(1401, 1402, 1403));
  EXPECT_THAT(f[2].axes[1].line->y, ElementsAre(1301, 1302, 1303));
  EXPECT_THAT(f[3].axes[0].line->y, ElementsAre(601, 602, 603));
  EXPECT_THAT(f[3].axes[5].line->y, ElementsAre(1101, 1102, 1103));
}

TEST(PlotvatTest, TheFeedTemperatureIsNeverDrawn) {
  for (double choice : {1, 2, 3, 4, 5}) {
    Graphics graphics;
    plotvat(graphics, Value::scalar(choice), result_matrix());
    // Without a figure the loops below would check nothing and the test would pass for the wrong
    // reason.
    ASSERT_FALSE(graphics.figures().empty()) << choice;
    for (const Figure& figure : graphics.figures()) {
      for (const Axes& axes : figure.axes) {
        EXPECT_EQ(std::count(axes.line->y.begin(), axes.line->y.end(), kFeedTemperatureMark), 0)
            << "choice " << choice << ", " << axes.ylabel;
      }
    }
  }
}

TEST(PlotvatTest, ChoicesOutsideOneToFiveDrawNothing) {
  // 0, 7, -1 and 2.5 are scalars that match no choice; the two-element row and the empty value
  // already stop at the scalar check.
  for (const Value& choice : {Value::scalar(0), Value::scalar(7), Value::scalar(-1),
                              Value::scalar(2.5), Value::row({1, 5}), Value::empty()}) {
    Graphics graphics;
    plotvat(graphics, choice, result_matrix());
    EXPECT_TRUE(graphics.figures().empty()) << choice.numel();
  }
}

TEST(PlotvatTest, OnlyTheManipulatedGroupAloneLetsItsFirstSubplotOpenTheFigure) {
  Graphics one;
  one.figure();  // already open: choice 1 draws into it
  plotvat(one, Value::scalar(1), result_matrix());
  ASSERT_EQ(one.figures().size(), 1u);
  EXPECT_EQ(one.figures()[0].axes.size(), 4u);

  Graphics two;
  two.figure();
  plotvat(two, Value::scalar(2), result_matrix());
  ASSERT_EQ(two.figures().size(), 2u);
  // The figure opened beforehand stays empty, so the controlled group was drawn in the second one.
  EXPECT_TRUE(two.figures()[0].axes.empty());
}

TEST(PlotvatTest, MissingInputsAndColumnsAreRunTimeErrors) {
  Graphics graphics;
  EXPECT_THROW(plotvat(graphics, Value(), result_matrix()), RunError);
  EXPECT_THROW(plotvat(graphics, Value::scalar(2), Value()), RunError);
  // Twelve columns are enough for pH in column 12 but not for temperature in column 13, so the
  // error comes at the second panel, after the first has been drawn.
  EXPECT_THROW(plotvat(graphics, Value::scalar(2), Value::matrix(1, 12, std::vector(12, 1.0))),
               RunError);
}

}  // namespace
}  // namespace kelvora
