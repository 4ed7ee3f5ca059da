#pragma once
// `kelvoramain`: one fed-batch fermentation from its configuration to its result matrix.
//
// Before the loop the driver builds the excited input series (`prbs`), imposes the fault and
// shapes the feed. Then, one sampling interval at a time, it applies the feed guard and the
// local pH and temperature switching, integrates the model over the interval, and runs the
// controllers, whose flows act in the next interval. Afterwards it converts the records,
// adds measurement noise and assembles the 18-column result, writes the results file and
// draws the plots.

#include <cstddef>
#include <vector>

#include "present/graphics.h"
#include "present/progress_bar.h"
#include "runtime/random.h"
#include "runtime/value.h"
#include "sim/batch_config.h"

namespace kelvora {

// Columns of the result matrix.
inline constexpr std::size_t kResultColumns = 18;

// The batch's services: the run's generator and its graphics (figures and progress bar).
struct BatchServices {
  NormalGenerator& randn;
  Graphics& graphics;
};

// The result matrix: N rows (one per sampling interval) by 18 columns, column-major, every
// entry already increased by 2^-52.
struct BatchResult {
  std::size_t rows = 0;
  std::vector<double> data;

  double operator()(std::size_t row, std::size_t col) const { return data[col * rows + row]; }
  Value matrix() const { return Value::matrix(rows, kResultColumns, data); }
};

// Runs the batch up to the finished result matrix (the progress bar is still open).
BatchResult run_batch(const BatchConfig& config, NormalGenerator& randn, ProgressBar& progress,
                      double& progress_handle);

// The whole driver: runs the batch, closes the progress bar, writes the results file unless
// `filen` is 0 or empty, draws the plots and returns the result matrix `C`.
Value kelvoramain(BatchServices& services, const BatchConfig& config);

}  // namespace kelvora
