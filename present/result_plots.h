#pragma once
// `plotvat`: the result plots of a batch, one figure per group of variables.

#include "present/graphics.h"
#include "runtime/value.h"

namespace kelvora {

// `plotvat(x, C)`: draws the groups chosen by `x` from the result matrix `C` (one row per
// sample, 18 columns, time in hours in column 1) against time:
//   0 nothing; 1 manipulated variables (acid and base flows in mL/h, cold and hot water
//   flows); 2 controlled variables (pH, temperature); 3 inputs and generated heat;
//   4 outputs (the state variables); 5 all four groups, in the order 1, 3, 2, 4.
// Each group is a new figure with a grid of axes, y labels per variable and the x label
// "Time, h". Any other x, including one that is not a single number, draws nothing. An absent
// input is a run-time error; so is a C without the columns a chosen group plots.
void plotvat(Graphics& graphics, const Value& x, const Value& C);

}  // namespace kelvora
