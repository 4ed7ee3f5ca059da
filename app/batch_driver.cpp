#include "app/batch_driver.h"

#include <utility>

#include "present/result_plots.h"
#include "present/results_file.h"
#include "runtime/run_error.h"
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

}  // namespace

ConsoleBatch console_batch(const std::vector<Value>& inputs, bool has_profile_step) {
  return {batch_config(inputs, has_profile_step), input_or_absent(inputs, kPlotflagInput),
          input_or_absent(inputs, kFilenInput)};
}

BatchResult run_batch_with_bar(const BatchConfig& config, NormalGenerator& randn,
                               ProgressBar& progress, double& progress_handle) {
  bool opened = false;
  return run_batch(config, randn, [&](double fraction) {
    if (!opened) {
      progress_handle = progress.open(kProgressMessage);
      opened = true;
    } else {
      progress.update(progress_handle, fraction);
    }
  });
}

Value kelvoramain(BatchServices& services, const ConsoleBatch& run) {
  double handle = 0;
  ProgressBar& progress = services.graphics.progress();
  BatchResult result = run_batch_with_bar(run.batch, services.randn, progress, handle);
  progress.close(handle);
  // Moved, not copied: the default batch's matrix is 288 KB of fresh pages.
  Value C = Value::matrix(result.rows, kResultColumns, std::move(result.data));
  if (run.filen.is_absent()) undefined_variable("filen");
  if (run.filen.is_true()) dlmwrite(run.filen, C, Value::text("\\t"));
  if (run.plotflag.is_absent()) undefined_variable("plotflag");
  plotvat(services.graphics, run.plotflag, C);
  return C;
}

}  // namespace kelvora
