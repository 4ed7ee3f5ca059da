#pragma once
// `kelvoramain`, the console's batch driver: the dialogue's answers become a typed batch
// configuration (sim/batch_config.h) and the console's own choices; the batch runs under the
// progress bar; then the bar closes, the results file is written and the plots are drawn.

#include <vector>

#include "present/graphics.h"
#include "present/progress_bar.h"
#include "present/results_file.h"
#include "runtime/random.h"
#include "runtime/value.h"
#include "sim/batch_config.h"
#include "sim/batch_run.h"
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
// prepared, so an error of the preparation comes before it. `rows`, when given, receives the
// stepper after every interval (sim/batch_run.h).
BatchResult run_batch_with_bar(const BatchConfig& config, NormalGenerator& randn,
                               ProgressBar& progress, double& progress_handle,
                               const BatchRows& rows = nullptr);

// As run_batch_with_bar, while a second thread (of a pool of one helper) adds every row of the
// result to `text` as soon as the batch has it: the text, dlmwrite's for the result matrix
// byte for byte, is then ready when the batch ends instead of being made after it (about a
// fifth of a default batch's work). Where no helper gets a processor, the calling thread makes
// the text after the batch. An error of the batch passes through; `text` then holds a part.
BatchResult run_batch_making_text(const BatchConfig& config, NormalGenerator& randn,
                                  ProgressBar& progress, double& progress_handle,
                                  DelimitedRows& text);

// The whole driver: runs the batch, closes the progress bar, writes the results file unless
// `filen` is 0 or empty, draws the plots and returns the result matrix `C`. The results
// file's text is made beside the batch (run_batch_making_text) when the load average leaves a
// processor free, and after it otherwise: the same bytes either way.
Value kelvoramain(BatchServices& services, const ConsoleBatch& run);

}  // namespace kelvora
