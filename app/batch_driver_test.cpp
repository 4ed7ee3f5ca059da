#include "app/batch_driver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "present/testing_temp_folder.h"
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

// The text made beside the batch is the results file dlmwrite writes of the result matrix,
// byte for byte, for batches whose rows come in hand-overs of different sizes (a last part
// shorter than the others, or the only one); an error of the batch, at its preparation or
// after its loop, passes through and leaves no thread waiting.
TEST(ConsoleBatchDriver, TheTextMadeBesideTheBatchIsTheResultsFile) {
  struct Case {
    double tt, step2;
    void (*change)(std::vector<Value>&);
    const char* named;  // in the error; nullptr for a batch that runs
  };
  const Case cases[] = {
      {60, 0.5, nullptr, nullptr},   // 120 rows: one hand-over at the end
      {100, 0.2, nullptr, nullptr},  // 500 rows: three full hand-overs and a short one
      {60, 0.5, [](std::vector<Value>& in) { in[10] = Value(); }, "\"prof\""},
      {60, 0.5, [](std::vector<Value>& in) { in[9] = Value::scalar(2); }, "\"fla\""},
  };
  test_support::TempFolder folder;
  const Value path = Value::text((folder / "output.txt").string());
  for (const Case& c : cases) {
    std::vector<Value> inputs = dialogue_driver_inputs(c.tt, c.step2);
    if (c.change != nullptr) c.change(inputs);
    const BatchConfig config = console_batch(inputs, true).batch;
    std::ostringstream drawn;
    ProgressBar progress(drawn, false);
    double handle = 0;
    NormalGenerator randn;
    DelimitedRows text(Value::text("\\t"), 64);  // grows as the rows come
    try {
      const BatchResult beside = run_batch_making_text(config, randn, progress, handle, text);
      ASSERT_EQ(c.named, nullptr) << "expected the error naming " << c.named;
      dlmwrite(path, Value::matrix(beside.rows, kResultColumns, beside.data), Value::text("\\t"));
      const std::string file = test_support::file_bytes(folder / "output.txt");
      EXPECT_EQ(text.text(), file) << c.tt;
      // Written whole from the text (past the file's buffer at 500 rows): the same file.
      dlmwrite(path, text);
      EXPECT_EQ(test_support::file_bytes(folder / "output.txt"), file) << c.tt;
      NormalGenerator alone_randn;
      EXPECT_EQ(beside.data, run_batch_with_bar(config, alone_randn, progress, handle).data);
    } catch (const RunError& e) {
      ASSERT_NE(c.named, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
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
