#include "app/function_table.h"

#include <gtest/gtest.h>

#include <string>

#include "present/graphics.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

TEST(FunctionTable, HoldsTheFifteenFunctionsInOrderWithTheirCounts) {
  struct Row {
    const char* name;
    int stored_inputs;
    int outputs;
    int line;
  };
  const Row expected[] = {
      {"kelvorav20", 0, 0, 1}, {"defaults", 1, 1, 1},  {"kelvoramain", 11, 1, 39},
      {"dlmwrite", 5, 0, 1},   {"vatmodel", 4, 1, 13}, {"phcontv3", 6, 2, 23},
      {"plotvat", 2, 0, 1},    {"prbs", 3, 1, 15},     {"tempcont4", 5, 1, 24},
      {"waitbar", -3, 1, 1},   {"subplot", 3, 1, 1},   {"xlabel", -2, 1, 1},
      {"ylabel", -2, 1, 1},    {"filtfilt", 3, 1, 1},  {"title", -2, 1, 1},
  };
  const auto table = function_table(Build::kCurrent);
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t k = 0; k < table.size(); ++k) {
    EXPECT_EQ(table[k].name, expected[k].name);
    EXPECT_EQ(table[k].stored_input_count(), expected[k].stored_inputs) << expected[k].name;
    EXPECT_EQ(table[k].outputs, expected[k].outputs) << expected[k].name;
    EXPECT_EQ(table[k].line, expected[k].line) << expected[k].name;
  }
  EXPECT_EQ(find_function(Build::kEarlier, "kelvoramain")->inputs, 10);
}

TEST(FunctionTable, MessagesNameFunctionLineAndDeclaredCount) {
  const FunctionEntry& driver = *find_function(Build::kCurrent, "kelvoramain");
  EXPECT_EQ(inputs_message(driver),
            "Run-time Error: File: kelvoramain Line: 39 Column: 1 The function \"kelvoramain\" was "
            "called with more than the declared number of inputs (11).");
  EXPECT_EQ(outputs_message(driver),
            "Run-time Error: File: kelvoramain Line: 39 Column: 1 The function \"kelvoramain\" was "
            "called with more than the declared number of outputs (1).");
  EXPECT_EQ(inputs_message(*find_function(Build::kEarlier, "kelvoramain")),
            "Run-time Error: File: kelvoramain Line: 39 Column: 1 The function \"kelvoramain\" was "
            "called with more than the declared number of inputs (10).");
  EXPECT_EQ(outputs_message(*find_function(Build::kCurrent, "phcontv3")),
            "Run-time Error: File: phcontv3 Line: 23 Column: 1 The function \"phcontv3\" was "
            "called with more than the declared number of outputs (2).");
}

class CallByName : public testing::Test {
 protected:
  std::string error_of(std::string_view name, int nargout, std::size_t inputs) {
    ScriptedConsole console({});
    NormalGenerator randn;
    Graphics graphics;
    Session session{console, randn, graphics};
    try {
      call_by_name(session, name, nargout, Values(inputs, Value::scalar(1)));
    } catch (const RunError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(CallByName, ChecksOutputsBeforeInputs) {
  for (const FunctionEntry& entry : function_table(Build::kCurrent)) {
    const std::string too_many_outputs = error_of(entry.name, entry.outputs + 1, 0);
    EXPECT_EQ(too_many_outputs, outputs_message(entry));
    const std::string both = error_of(entry.name, entry.outputs + 1, entry.inputs + 5);
    EXPECT_EQ(both, outputs_message(entry)) << "outputs message wins";
    if (!entry.open_inputs) {
      EXPECT_EQ(error_of(entry.name, 0, entry.inputs + 1), inputs_message(entry));
    }
  }
}

TEST(SuppliedCount, IgnoresAbsentTrailingInputs) {
  EXPECT_EQ(supplied_count({Value::scalar(1), Value(), Value::empty(), Value(), Value()}), 3u);
  EXPECT_EQ(supplied_count({Value(), Value()}), 0u);
}

}  // namespace
}  // namespace kelvora
