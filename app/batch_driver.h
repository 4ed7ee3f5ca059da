#pragma once
// `kelvoramain`, the console's batch driver: the dialogue's answers become a typed batch
// configuration (sim/batch_config.h) and the console's own choices; the batch runs under the
// progress bar; then the bar closes, the results file is written and the plots are drawn.

#include <vector>

#include "present/graphics.h"
#include "present/progress_bar.h"
#include "runtime/random.h"
#include "runtime/value.h"
#include "sim/batch_config.h"
#include "sim/batch_stepper.h"

namespace kelvora {

// One console batch: what the simulation needs, and what only the console does with its
// result, kept as the user gave it. The plot choice and the file name are read where they
// are used, after the batch: a missing one ends the run there, so a missing plot choice
// still leaves the results file.
struct ConsoleBatch {
  BatchConfig batch;
  Value plotflag;  // absent when not supplied
  Value filen;     // absent when not supplied; 0 or empty writes no results file
};

// Converts the driver's inputs (11 for the current build, 10 for the earlier one; absent
// where not supplied). `has_profile_step` is false for the earlier build.
ConsoleBatch console_batch(const std::vector<Value>& inputs, bool has_profile_step);

// The batch's services: the run's generator and its graphics (figures and progress bar).
struct BatchServices {
  NormalGenerator& randn;
  Graphics& graphics;
};

// Runs the batch up to the finished result matrix under the progress bar, which is still
// open at the end (its handle in `progress_handle`). The bar opens once the batch is
// prepared, so an error of the preparation comes before it.
BatchResult run_batch_with_bar(const BatchConfig& config, NormalGenerator& randn,
                               ProgressBar& progress, double& progress_handle);

// The whole driver: runs the batch, closes the progress bar, writes the results file unless
// `filen` is 0 or empty, draws the plots and returns the result matrix `C`.
Value kelvoramain(BatchServices& services, const ConsoleBatch& run);

}  // namespace kelvora
