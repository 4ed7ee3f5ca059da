#include "present/graphics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

using ::testing::ElementsAre;

std::vector<GridCell> places(const Figure& figure) {
  std::vector<GridCell> out;
  for (const Axes& axes : figure.axes) out.push_back(axes.place);
  return out;
}

TEST(GraphicsTest, ThreeDigitSubplotSplitsIntoRowsColumnsAndCell) {
  struct Case {
    int mnp;
    GridCell place;
  };
  for (const Case& c :
       {Case{221, {2, 2, 1}}, Case{326, {3, 2, 6}}, Case{111, {1, 1, 1}}, Case{212, {2, 1, 2}}}) {
    Graphics graphics;
    graphics.subplot(c.mnp);
    ASSERT_NE(graphics.current_axes(), nullptr);
    EXPECT_EQ(graphics.current_axes()->place, c.place) << c.mnp;
  }
}

TEST(GraphicsTest, SubplotOpensTheFirstFigureWhenNoneIsOpen) {
  Graphics graphics;
  EXPECT_EQ(graphics.current_figure(), nullptr);
  graphics.subplot(2, 2, 3);
  ASSERT_EQ(graphics.figures().size(), 1u);
  EXPECT_EQ(graphics.figures()[0].number, 1);
  EXPECT_EQ(graphics.current_figure(), &graphics.figures()[0]);
}

TEST(GraphicsTest, FiguresAreNumberedFromOneAndTheNewestIsCurrent) {
  Graphics graphics;
  graphics.figure();
  graphics.figure();
  graphics.subplot(211);
  ASSERT_EQ(graphics.figures().size(), 2u);
  EXPECT_EQ(graphics.figures()[1].number, 2);
  EXPECT_TRUE(graphics.figures()[0].axes.empty());
  EXPECT_EQ(graphics.figures()[1].axes.size(), 1u);
}

TEST(GraphicsTest, ReselectingACellKeepsItsLineAndLabels) {
  Graphics graphics;
  graphics.subplot(211);
  graphics.plot({0, 1}, {5, 6});
  graphics.ylabel("pH");
  graphics.subplot(212);
  graphics.plot({0, 1}, {7, 8});
  graphics.subplot(2, 1, 1);
  graphics.xlabel("Time, h");

  const Axes* top = graphics.current_axes();
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(top->line.has_value());
  EXPECT_THAT(top->line->y, ElementsAre(5, 6));
  EXPECT_EQ(top->ylabel, "pH");
  EXPECT_EQ(top->xlabel, "Time, h");
  EXPECT_EQ(graphics.figures()[0].axes.size(), 2u);
}

TEST(GraphicsTest, ADifferentGridReplacesOnlyTheAxesItOverlaps) {
  Graphics graphics;
  graphics.subplot(2, 2, 1);
  graphics.subplot(2, 2, 2);
  graphics.subplot(2, 2, 4);
  graphics.subplot(2, 1, 1);  // the top half: cells 1 and 2 of the 2-by-2 grid
  EXPECT_THAT(places(graphics.figures()[0]), ElementsAre(GridCell{2, 2, 4}, GridCell{2, 1, 1}));
  EXPECT_EQ(graphics.current_axes()->place, (GridCell{2, 1, 1}));
}

TEST(GraphicsTest, PlotReplacesWhatTheAxesShowed) {
  Graphics graphics;
  graphics.subplot(111);
  graphics.plot({0, 1, 2}, {1, 2, 3});
  graphics.xlabel("old x");
  graphics.title("old title");
  graphics.plot({0, 1}, {9, 9});
  const Axes* axes = graphics.current_axes();
  EXPECT_THAT(axes->line->y, ElementsAre(9, 9));
  EXPECT_EQ(axes->xlabel, "");
  EXPECT_EQ(axes->title, "");
  EXPECT_EQ(axes->place, (GridCell{1, 1, 1}));
}

TEST(GraphicsTest, LabelsWithoutAxesOpenAFigureWithOneFullAxes) {
  Graphics graphics;
  graphics.title("Batch");
  ASSERT_EQ(graphics.figures().size(), 1u);
  EXPECT_EQ(graphics.current_axes()->place, (GridCell{1, 1, 1}));
  EXPECT_EQ(graphics.current_axes()->title, "Batch");
}

TEST(GraphicsTest, ImpossibleGridsAndUnequalLinesAreRunTimeErrors) {
  Graphics graphics;
  EXPECT_THROW(graphics.subplot(2, 2, 5), RunError);
  EXPECT_THROW(graphics.subplot(2, 2, 0), RunError);
  EXPECT_THROW(graphics.subplot(0, 3, 1), RunError);
  EXPECT_THROW(graphics.subplot(99), RunError);
  EXPECT_THROW(graphics.subplot(225), RunError);
  EXPECT_THROW(graphics.plot({1, 2}, {1}), RunError);
  EXPECT_TRUE(graphics.figures().empty());
}

}  // namespace
}  // namespace kelvora
