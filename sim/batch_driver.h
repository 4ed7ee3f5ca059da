#pragma once
// `kelvoramain`: one fed-batch fermentation from its configuration to its result matrix.
//
// The driver runs a BatchStepper (sim/batch_stepper.h) from its first interval to its last
// with the built-in loops, advancing the progress bar after every interval; then it closes
// the bar, writes the results file and draws the plots.

#include "present/graphics.h"
#include "present/progress_bar.h"
#include "runtime/random.h"
#include "runtime/value.h"
#include "sim/batch_config.h"
#include "sim/batch_stepper.h"

namespace kelvora {

// The batch's services: the run's generator and its graphics (figures and progress bar).
struct BatchServices {
  NormalGenerator& randn;
  Graphics& graphics;
};

// Runs the batch up to the finished result matrix (the progress bar is still open). The
// bar opens once the batch is prepared, so an error of the preparation (a missing feed
// profile, a batch too short for the excitation's filter) comes before it.
BatchResult run_batch(const BatchConfig& config, NormalGenerator& randn, ProgressBar& progress,
                      double& progress_handle);

// The whole driver: runs the batch, closes the progress bar, writes the results file unless
// `filen` is 0 or empty, draws the plots and returns the result matrix `C`.
Value kelvoramain(BatchServices& services, const BatchConfig& config);

}  // namespace kelvora
