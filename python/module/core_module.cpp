// The extension module `kelvora._core`: the batch core seen from Python.
#include <pybind11/pybind11.h>

#include "sim/batch_driver.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  m.doc() = "The Kelvora batch core: configurations, batches and the stepped batch.";
  m.attr("result_columns") = kelvora::kResultColumns;
}
