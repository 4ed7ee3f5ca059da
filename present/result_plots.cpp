#include "present/result_plots.h"

#include <array>
#include <span>
#include <string>

#include "runtime/run_error.h"

namespace kelvora {

namespace {

// The result matrix holds acid and base flows in L/h; the plots show them in mL/h.
constexpr double kMillilitresPerLitre = 1000;
constexpr std::size_t kTimeColumn = 1;

// One cell of a group: the result column it plots, the factor applied, its y label.
struct Panel {
  std::size_t column;
  double factor;
  const char* ylabel;
};

// A group of variables: one figure, a grid of `rows` by `cols`, panels row by row.
struct PlotGroup {
  int rows;
  int cols;
  std::span<const Panel> panels;
};

constexpr std::array<Panel, 4> kManipulated{{
    {15, kMillilitresPerLitre, "Acid flow rate, mL/h"},
    {16, kMillilitresPerLitre, "Base flow rate, mL/h"},
    {17, 1, "Cold water flow rate, L/h"},
    {18, 1, "Hot water flow rate, L/h"},
}};
constexpr std::array<Panel, 2> kControlled{{
    {12, 1, "pH"},
    {13, 1, "Temperature, K"},
}};
// Column 5, the substrate feed temperature, belongs to no group.
constexpr std::array<Panel, 4> kInputs{{
    {2, 1, "Aeration rate, L/h"},
    {3, 1, "Agitator power, W"},
    {4, 1, "Substrate feed rate, L/h"},
    {14, 1, "Generated heat, kcal/h"},
}};
constexpr std::array<Panel, 6> kOutputs{{
    {6, 1, "Substrate conc., g/L"},
    {7, 1, "DO, % saturation"},
    {8, 1, "Biomass conc., g/L"},
    {9, 1, "Penicillin conc., g/L"},
    {10, 1, "Culture vol., L"},
    {11, 1, "CO_2 conc., mmole/L"},
}};

constexpr PlotGroup kManipulatedGroup{2, 2, kManipulated};
constexpr PlotGroup kControlledGroup{2, 1, kControlled};
constexpr PlotGroup kInputsGroup{2, 2, kInputs};
constexpr PlotGroup kOutputsGroup{3, 2, kOutputs};

std::vector<double> scaled_column(const Value& C, std::size_t column, double factor) {
  if (column > C.cols()) {
    error("plotvat: the result matrix has " + std::to_string(C.cols()) + " columns; column " +
          std::to_string(column) + " is needed.");
  }
  std::vector<double> values(C.rows());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = C(i + 1, column) * factor;
  return values;
}

// Draws one group. Cells are first filled through the three-digit subplot form with the
// line and y label, then visited again through the three-argument form, which keeps each
// cell's line, to set the common x label.
void draw_group(Graphics& graphics, const PlotGroup& group, const Value& C, bool new_figure) {
  if (new_figure) graphics.figure();
  const std::vector<double> time = scaled_column(C, kTimeColumn, 1);
  int cell = 1;
  for (const Panel& panel : group.panels) {
    graphics.subplot(group.rows * 100 + group.cols * 10 + cell++);
    graphics.plot(time, scaled_column(C, panel.column, panel.factor));
    graphics.ylabel(panel.ylabel);
  }
  for (int i = 1; i <= group.rows * group.cols; ++i) {
    graphics.subplot(group.rows, group.cols, i);
    graphics.xlabel("Time, h");
  }
}

}  // namespace

void plotvat(Graphics& graphics, const Value& x, const Value& C) {
  if (x.is_absent()) undefined_variable("x");
  if (C.is_absent()) undefined_variable("C");
  // A choice is one number; a list typed at the dialogue is no choice and draws nothing.
  if (!x.is_scalar()) return;
  const double choice = x(1);
  if (choice == 1) {
    // No figure is open at the end of a batch, so the first subplot opens this one.
    draw_group(graphics, kManipulatedGroup, C, false);
  } else if (choice == 2) {
    draw_group(graphics, kControlledGroup, C, true);
  } else if (choice == 3) {
    draw_group(graphics, kInputsGroup, C, true);
  } else if (choice == 4) {
    draw_group(graphics, kOutputsGroup, C, true);
  } else if (choice == 5) {
    for (const PlotGroup* group :
         {&kManipulatedGroup, &kInputsGroup, &kControlledGroup, &kOutputsGroup}) {
      draw_group(graphics, *group, C, true);
    }
  }
}

}  // namespace kelvora
