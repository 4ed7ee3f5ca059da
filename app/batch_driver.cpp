#include "app/batch_driver.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "present/result_plots.h"
#include "present/results_file.h"
#include "runtime/run_error.h"
#include "runtime/worker_pool.h"
#include "sim/batch_run.h"

namespace kelvora {
namespace {

constexpr const char* kProgressMessage = "New batch in progress ...";

// Positions of the console's own inputs among the driver's (0-based); the others are the
// batch's (sim/batch_config.h).
enum ConsoleInput : std::size_t { kPlotflagInput = 7, kFilenInput = 8 };

Value input_or_absent(const std::vector<Value>& inputs, std::size_t k) {
  return k < inputs.size() ? inputs[k] : Value();
}

// The results file's delimiter: a tab.
Value tab() {
  return Value::text("\\t");
}

// Room reserved for the results file's text: bytes per number as the default batch's file
// has them (about 18.5 with its delimiter), for at most this many rows (the text grows past it
// when a batch has more).
constexpr std::size_t kTextBytesPerNumber = 19;
constexpr double kMostRowsReserved = 1e5;

// Rows handed over at a time: each hand-over may wake the other thread (a system call and a
// switch of a few microseconds each), so a default batch hands its 2000 rows over in 16 parts.
constexpr std::size_t kRowsPerHandOver = 128;

// The rows of a running batch, handed from the thread that runs it to the thread that makes
// the results file's text. The batch writes rows (as BatchStepper::sample gives them) and then
// publishes how many are final (release); the text's thread reads the rows below the count it
// acquired, and waits for the next count. The count's top bit says the batch has ended (run
// through, or left by an error): no row follows.
class RowHandOver {
 public:
  void publish(const BatchStepper& stepper) {
    // Without the dosing records no row can be read: the result raises that error after the
    // whole loop, as it does without a hand-over.
    if (!stepper.records().ph_flows_recorded) return;
    if (!rows_) {  // before any row is published; only rows written are read
      rows_ = std::make_unique_for_overwrite<std::array<double, kResultColumns>[]>(
          stepper.intervals());
    }
    const std::size_t final_rows = stepper.rows();
    if (final_rows - written_ < kRowsPerHandOver && !stepper.finished()) return;
    for (; written_ < final_rows; ++written_) rows_[written_] = stepper.sample(written_);
    state_.store(written_, std::memory_order_release);
    state_.notify_one();
  }

  // After the batch's last interval, or its error: the rows published so far are all.
  void end() {
    state_.store(state_.load(std::memory_order_relaxed) | kEnded, std::memory_order_release);
    state_.notify_one();
  }

  // Calls take(row) for every row in order, until the batch has ended.
  template <class Take>
  void consume(Take&& take) const {
    std::size_t k = 0;
    for (;;) {
      const std::uint64_t state = state_.load(std::memory_order_acquire);
      for (const std::size_t ready = state & ~kEnded; k < ready; ++k) take(rows_[k]);
      if ((state & kEnded) != 0) return;
      state_.wait(state, std::memory_order_acquire);
    }
  }

 private:
  static constexpr std::uint64_t kEnded = std::uint64_t{1} << 63;
  std::unique_ptr<std::array<double, kResultColumns>[]> rows_;
  std::size_t written_ = 0;
  std::atomic<std::uint64_t> state_{0};
};

// Whether a processor is idle enough to make the text beside the batch: the last minute's
// load average leaves at least one of the processors this process may use. On a machine
// already busier than its processors, a second thread only waits for a turn, and the batch
// waits for it at the end (a default batch took a third longer at 4 runnable threads a
// processor); there the text is made after the batch, as on one processor.
bool processor_to_spare() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  double load = 0;
  return getloadavg(&load, 1) == 1 && load + 1 <= CPU_COUNT(&allowed);
}

std::size_t expected_text_bytes(const BatchConfig& config) {
  const double rows = std::clamp(config.tt / config.step2, 1.0, kMostRowsReserved);
  return static_cast<std::size_t>(rows) * kResultColumns * kTextBytesPerNumber;
}

}  // namespace

ConsoleBatch console_batch(const std::vector<Value>& inputs, bool has_profile_step) {
  return {batch_config(inputs, has_profile_step), input_or_absent(inputs, kPlotflagInput),
          input_or_absent(inputs, kFilenInput)};
}

BatchResult run_batch_with_bar(const BatchConfig& config, NormalGenerator& randn,
                               ProgressBar& progress, double& progress_handle,
                               const BatchRows& rows) {
  bool opened = false;
  return run_batch(
      config, randn,
      [&](double fraction) {
        if (!opened) {
          progress_handle = progress.open(kProgressMessage);
          opened = true;
        } else {
          progress.update(progress_handle, fraction);
        }
      },
      rows);
}

BatchResult run_batch_making_text(const BatchConfig& config, NormalGenerator& randn,
                                  ProgressBar& progress, double& progress_handle,
                                  DelimitedRows& text) {
  RowHandOver rows;
  BatchResult result;
  WorkerPool pool(1);
  pool.run(2, [&](std::size_t task) {
    if (task == 0) {
      struct EndWhenLeft {
        RowHandOver& rows;
        ~EndWhenLeft() { rows.end(); }
      } end{rows};
      result = run_batch_with_bar(config, randn, progress, progress_handle,
                                  [&](const BatchStepper& stepper) { rows.publish(stepper); });
    } else {
      rows.consume([&](const std::array<double, kResultColumns>& row) { text.add(row); });
    }
  });
  return result;
}

Value kelvoramain(BatchServices& services, const ConsoleBatch& run) {
  double handle = 0;
  ProgressBar& progress = services.graphics.progress();
  // A results file that will be written has its text made while the batch runs, when a
  // processor is free for it; any other name (absent, 0, empty, not text) meets its check
  // after the batch, as before.
  std::optional<DelimitedRows> text;
  BatchResult result;
  if (run.filen.is_text() && run.filen.is_true() && processor_to_spare()) {
    text.emplace(tab(), expected_text_bytes(run.batch));
    result = run_batch_making_text(run.batch, services.randn, progress, handle, *text);
  } else {
    result = run_batch_with_bar(run.batch, services.randn, progress, handle);
  }
  progress.close(handle);
  const Value C = Value::matrix(result.rows, kResultColumns, std::move(result.data));
  if (run.filen.is_absent()) undefined_variable("filen");
  if (text) {
    dlmwrite(run.filen, *text);
  } else if (run.filen.is_true()) {
    dlmwrite(run.filen, C, tab());
  }
  if (run.plotflag.is_absent()) undefined_variable("plotflag");
  plotvat(services.graphics, run.plotflag, C);
  return C;
}

}  // namespace kelvora
