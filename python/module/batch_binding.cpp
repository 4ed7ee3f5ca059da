#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "campaign/batch.h"
#include "campaign/pack.h"
#include "python/module/bindings.h"

namespace py = pybind11;

namespace kelvora::python {
namespace {

// A batch that could not be finished, raised in Python as `_core.BatchFailed`.
class BatchFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A batch abandoned because its stop request was set, raised as `_core.BatchStopped`.
class BatchStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flag that batches poll between sampling intervals; set, they are abandoned. Python sets
// it from the thread that waits for a campaign when the campaign is interrupted.
struct StopRequest {
  std::atomic<bool> requested = false;
};

// The table's column-major data as a rows-by-columns float64 array that owns it (no copy).
py::array_t<double> table_array(campaign::BatchTable&& table) {
  const auto rows = static_cast<py::ssize_t>(table.rows);
  const auto cols = static_cast<py::ssize_t>(table.columns());
  auto* data = new std::vector<double>(std::move(table.data));
  py::capsule owner(data, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  return py::array_t<double>({rows, cols}, {item, rows * item}, data->data(), owner);
}

}  // namespace

void bind_batches(py::module_& m) {
  py::register_exception<BatchFailure>(m, "BatchFailed", PyExc_RuntimeError);
  py::register_exception<BatchStop>(m, "BatchStopped", PyExc_RuntimeError);

  py::class_<StopRequest>(m, "StopRequest", "A stop request that running batches poll.")
      .def(py::init<>())
      .def(
          "set", [](StopRequest& stop) { stop.requested = true; },
          "Asks every batch given this request to stop after its current interval.");

  m.def(
      "simulate_batch",
      [](const Configuration& config, std::optional<std::uint64_t> seed, std::uint64_t index,
         const StopRequest* stop) {
        campaign::BatchRun run;
        {
          py::gil_scoped_release released;
          run = campaign::simulate_batch(config.checked, seed, index,
                                         stop ? &stop->requested : nullptr);
        }
        if (run.stopped) throw BatchStop("batch " + std::to_string(index) + " was stopped");
        if (!run.ok) throw BatchFailure(run.reason);
        py::object shutdown = py::none();
        if (run.shutdown) {
          shutdown = py::dict(py::arg("interlock") = run.shutdown->interlock,
                              py::arg("value") = run.shutdown->value,
                              py::arg("time") = run.shutdown->time,
                              py::arg("reason") = run.shutdown->reason,
                              py::arg("message") = run.shutdown->message());
        }
        return py::make_tuple(table_array(std::move(run.table)), shutdown);
      },
      py::arg("config"), py::arg("seed"), py::arg("batch"), py::arg("stop") = nullptr,
      "Batch `batch` of a campaign with seed `seed` (None: the console generator): a float64 "
      "array with the columns `Config.columns`, and None or the interlock that shut the batch "
      "down (a dict of interlock, value, time, reason and message; the array then ends with "
      "the sample of the trip). The interpreter lock is released "
      "while it runs, and a set "
      "`stop` request abandons it between intervals.");
  m.def(
      "run_batch",
      [](const Configuration& config, std::uint64_t seed, std::uint64_t index) {
        campaign::BatchRun run;
        {
          py::gil_scoped_release released;
          run = campaign::simulate_batch(config.checked, seed, index);
        }
        py::dict facts;
        facts["index"] = run.index;
        facts["seed"] = run.seed.value_or(0);
        facts["status"] = campaign::batch_status(run);
        facts["reason"] = run.status_reason();
        facts["faults"] = run.faults.dump();
        facts["variation"] = run.variation.dump();
        facts["table"] = run.table.rows > 0 ? py::object(table_array(std::move(run.table)))
                                            : py::object(py::none());
        return facts;
      },
      py::arg("config"), py::arg("seed"), py::arg("batch"),
      "Batch `batch` of a campaign with seed `seed` with its facts, also when it failed: a "
      "dict of index, seed (the batch's own), status, reason (of a failure, or the interlock's "
      "message of a shutdown), faults and variation (JSON "
      "text, as the batch's JSON records them) and table (the float64 array, or None).");
}

}  // namespace kelvora::python
