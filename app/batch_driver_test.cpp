#include "app/batch_driver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "runtime/run_error.h"
#include "sim/testing_driver_inputs.h"

namespace kelvora {
namespace {

using test_support::dialogue_driver_inputs;

std::vector<Value> inputs_with(void (*change)(std::vector<Value>&)) {
  std::vector<Value> inputs = dialogue_driver_inputs(60, 0.5);
  inputs[test_support::kProfInput] = test_support::no_feed_profile();
  if (change != nullptr) change(inputs);
  return inputs;
}

// The bar opens once the batch is prepared: a preparation error leaves it closed; the
// missing acid flows of an unknown controller type are found after the whole loop, with the
// bar open and drawn to the end.
TEST(ConsoleBatchDriver, TheBarOpensOnceTheBatchIsPrepared) {
  struct Case {
    void (*change)(std::vector<Value>&);
    const char* named;  // in the error; nullptr for a batch that runs
    bool bar_opened;
  };
  const Case cases[] = {
      {[](std::vector<Value>& in) { in[10] = Value(); }, "\"prof\"", false},
      {[](std::vector<Value>& in) { in[9] = Value::scalar(2); }, "\"fla\"", true},
      {nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    NormalGenerator randn;
    std::ostringstream drawn;
    ProgressBar progress(drawn, true, [] { return 0.0; });
    double handle = 0;
    const char* named = c.named != nullptr ? c.named : "nothing";
    try {
      const BatchResult r =
          run_batch_with_bar(console_batch(inputs_with(c.change), true).batch, randn, progress,
                             handle);
      EXPECT_EQ(c.named, nullptr) << "expected the error naming " << named;
      EXPECT_EQ(r.rows, 120u);
      EXPECT_NE(drawn.str().find("100%"), std::string::npos) << drawn.str();
    } catch (const RunError& e) {
      ASSERT_NE(c.named, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_EQ(progress.is_open(), c.bar_opened) << named;
    EXPECT_EQ(drawn.str().find("New batch in progress ...") != std::string::npos, c.bar_opened)
        << named;
  }
}

// The plot choice and the results file are the console's: read from inputs 8 and 9, absent
// when the caller left them out, and never part of the batch's own configuration.
TEST(ConsoleBatchDriver, ReadsThePlotChoiceAndTheResultsFileBesideTheBatch) {
  std::vector<Value> inputs = dialogue_driver_inputs(60, 0.5);
  inputs[test_support::kPlotflagInput] = Value::scalar(1);
  inputs[test_support::kFilenInput] = Value::text("out.txt");
  const ConsoleBatch given = console_batch(inputs, true);
  EXPECT_TRUE(given.plotflag.all_equal(1));
  EXPECT_EQ(given.filen.str(), "out.txt");

  inputs.resize(test_support::kPlotflagInput);
  const ConsoleBatch left_out = console_batch(inputs, false);
  EXPECT_TRUE(left_out.plotflag.is_absent());
  EXPECT_TRUE(left_out.filen.is_absent());
  EXPECT_EQ(left_out.batch.tt, 60);
}

}  // namespace
}  // namespace kelvora
