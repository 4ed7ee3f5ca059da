#pragma once
// The program's array functions and how they are reached by name.
//
// One static table lists the 15 functions with their declared numbers of inputs and outputs
// and the line their argument-count messages name. A call by name checks the counts (outputs
// first, then inputs unless the function takes any number of further inputs), pads missing
// trailing inputs as absent, gathers further inputs of an open list, and runs the body on
// private copies. Direct calls between functions use the plain C++ signatures instead.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"
#include "runtime/value.h"

namespace kelvora {

using Values = std::vector<Value>;

// A function body: receives the declared named inputs (absent where the caller gave none),
// followed, for a function with an open input list, by every further input in order. It
// returns its outputs in order, absent where it assigned none.
using Body = Values (*)(Session& session, int nargout, Values& inputs);

struct FunctionEntry {
  std::string_view name;
  int inputs;  // named inputs
  int outputs;
  int line;          // line named in the argument-count messages
  bool open_inputs;  // takes any number of further inputs after the named ones
  Body body;

  // The count as the table stores it: an open list is -(named inputs + 1).
  int stored_input_count() const { return open_inputs ? -(inputs + 1) : inputs; }
};

// The table of the given build (the earlier build's driver declares 10 inputs).
std::span<const FunctionEntry> function_table(Build build);

// The entry of `name`, or nullptr.
const FunctionEntry* find_function(Build build, std::string_view name);

// "Run-time Error: File: <name> Line: <line> Column: 1 The function "<name>" was called with
// more than the declared number of outputs (<count>)." and its inputs twin.
std::string outputs_message(const FunctionEntry& entry);
std::string inputs_message(const FunctionEntry& entry);

// Calls `name` with the counts checked; returns nargout results (at least one slot when the
// function declares an output, so a caller that wants none still sees the first result).
Values call_by_name(Session& session, std::string_view name, int nargout, Values inputs);

// The number of inputs actually supplied: absent trailing inputs do not count.
std::size_t supplied_count(const Values& inputs);

}  // namespace kelvora
