#pragma once
// `defaults`: the parameter groups of a batch, as built-in defaults or asked element by
// element at the console, chosen by one type code.
//
//   1 / 2   initial conditions Y0 (1-by-9): entry form / defaults
//   3 / 4   process inputs and set points (1-by-6)
//   5 / 6   temperature controller settings (1-by-7)
//   7 / 8   pH controller settings (1-by-8); code 8 still asks for the acid set point gap
//   9 / 10  simulation conditions, the optional fault (1-by-7)
//   11 / 12 plot choice: the plot menu / no plots
//
// The code is compared with 1 to 12 in order by numeric equality. Any other code asks
// nothing, warns that the result `A` was not assigned, and returns an absent value. Answers
// are stored as they evaluate; an answer of more than one number cannot fill one element and
// ends the run.

#include "runtime/console.h"
#include "runtime/value.h"

namespace kelvora {

Value defaults(Console& console, const Value& x);

}  // namespace kelvora
