#include "sim/batch_run.h"

namespace kelvora {

BatchResult run_batch(const BatchConfig& config, NormalGenerator& randn,
                      const BatchProgress& progress) {
  BatchStepper stepper(config, randn);
  if (progress) progress(0);
  while (!stepper.finished()) {
    stepper.step();
    if (progress) {
      progress(static_cast<double>(stepper.completed()) * config.step2 / config.tt);
    }
  }
  return stepper.result();
}

}  // namespace kelvora
