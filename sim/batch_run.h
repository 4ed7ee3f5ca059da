#pragma once
// One batch run from its configuration to its result matrix, reporting its progress.
//
// `run_batch` runs a BatchStepper (sim/batch_stepper.h) from its first interval to its last
// with the built-in loops. The caller learns how far it has got through a plain callback, so
// the same run serves a progress bar, a progress line or nothing at all.
//
// Example:
//   BatchConfig config = batch_config(driver_inputs, true);  // the console's 11 inputs
//   NormalGenerator randn;                                   // the console's generator state
//   BatchResult result = run_batch(config, randn, [](double done) {
//     std::fprintf(stderr, "\r%3.0f%%", 100 * done);
//   });
//   // the dialogue's defaults, 400 h sampled every 0.2 h: result.rows == 2000

#include <functional>

#include "runtime/random.h"
#include "sim/batch_config.h"
#include "sim/batch_stepper.h"

namespace kelvora {

// Receives the fraction of the batch's simulation time done: 0 once the batch is prepared,
// before its first interval, then the fraction after every interval (the last report is the
// whole run's, 1 up to rounding). An error of the preparation (a missing feed profile, a batch
// too short for the excitation's filter) comes before the first report.
using BatchProgress = std::function<void(double fraction)>;

// Runs the batch up to the finished result matrix, drawing from `randn`. Raises the
// preparation's errors and the integrator's and controllers' run-time errors (RunError), as
// BatchStepper does; an exception thrown by `progress` ends the run and passes through.
BatchResult run_batch(const BatchConfig& config, NormalGenerator& randn,
                      const BatchProgress& progress = nullptr);

}  // namespace kelvora
