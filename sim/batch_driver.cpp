#include "sim/batch_driver.h"

#include "present/result_plots.h"
#include "present/results_file.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

constexpr const char* kProgressMessage = "New batch in progress ...";

}  // namespace

BatchResult run_batch(const BatchConfig& config, NormalGenerator& randn, ProgressBar& progress,
                      double& progress_handle) {
  BatchStepper stepper(config, randn);
  progress_handle = progress.open(kProgressMessage);
  while (!stepper.finished()) {
    stepper.step();
    const double done = static_cast<double>(stepper.completed()) * config.step2 / config.tt;
    progress.update(progress_handle, done);
  }
  return stepper.result();
}

Value kelvoramain(BatchServices& services, const BatchConfig& config) {
  double handle = 0;
  ProgressBar& progress = services.graphics.progress();
  const BatchResult result = run_batch(config, services.randn, progress, handle);
  progress.close(handle);
  const Value C = result.matrix();
  if (config.filen.is_absent()) undefined_variable("filen");
  if (config.filen.is_true()) dlmwrite(config.filen, C, Value::text("\\t"));
  if (config.plotflag.is_absent()) undefined_variable("plotflag");
  plotvat(services.graphics, config.plotflag, C);
  return C;
}

}  // namespace kelvora
