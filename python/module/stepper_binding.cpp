#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/module/bindings.h"
#include "sim/batch_stepper.h"

namespace py = pybind11;

namespace kelvora::python {
namespace {

// The inputs an agent may set, by the names of the batch files' columns.
constexpr std::array<std::pair<const char*, std::optional<double> IntervalActions::*>, 7>
    kActionInputs = {{
        {"feed_rate", &IntervalActions::feed_rate},
        {"aeration", &IntervalActions::aeration},
        {"agitator_power", &IntervalActions::agitator_power},
        {"cold_water_flow", &IntervalActions::cold_water_flow},
        {"hot_water_flow", &IntervalActions::hot_water_flow},
        {"acid_flow", &IntervalActions::acid_flow},
        {"base_flow", &IntervalActions::base_flow},
    }};

IntervalActions interval_actions(const py::dict& replacements) {
  IntervalActions actions;
  for (const auto& [key, value] : replacements) {
    const std::string name = py::str(key);
    auto* input = std::find_if(kActionInputs.begin(), kActionInputs.end(),
                               [&](const auto& entry) { return name == entry.first; });
    if (input == kActionInputs.end()) {
      throw py::value_error("action " + name + ": not an input an agent can set");
    }
    actions.*(input->second) = value.cast<double>();
  }
  return actions;
}

template <std::size_t n>
py::array_t<double> array_of(const std::array<double, n>& values) {
  return py::array_t<double>(static_cast<py::ssize_t>(n), values.data());
}

// Refuses a second call while another thread is inside one: `step` runs without the
// interpreter lock, and a stepper is not to be read or stepped by two threads at once.
class InUse {
 public:
  explicit InUse(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true)) {
      throw std::runtime_error("the batch is being stepped by another thread");
    }
  }
  ~InUse() { busy_ = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// A batch stepped from Python, seeded as `simulate_batch` seeds it.
class Stepper {
 public:
  Stepper(const Configuration& config, std::optional<std::uint64_t> seed, std::uint64_t index)
      : config_(config.checked.batch), stepper_(make(config_, seed, index)) {}

  std::size_t intervals() const { return stepper_.intervals(); }  // fixed at construction

  std::size_t completed() const {
    InUse guard(busy_);
    return stepper_.completed();
  }

  bool finished() const {
    InUse guard(busy_);
    return stepper_.finished();
  }

  double time() const {
    InUse guard(busy_);
    return stepper_.time();
  }

  py::array_t<double> state() const {
    InUse guard(busy_);
    return array_of(stepper_.state());
  }

  void step(const std::optional<py::dict>& replacements) {
    InUse guard(busy_);
    const std::optional<IntervalActions> actions =
        replacements ? std::optional(interval_actions(*replacements)) : std::nullopt;
    py::gil_scoped_release released;
    actions ? stepper_.step(*actions) : stepper_.step();
  }

  py::array_t<double> sample(std::size_t k) const {
    InUse guard(busy_);
    return array_of(stepper_.sample(k));
  }

  // Row 0 as far as it is known before the first interval: the start time and the measured
  // initial state, with NaN for the inputs and flows that interval has not applied yet.
  py::array_t<double> initial_sample() const {
    InUse guard(busy_);
    if (stepper_.intervals() == 0) throw std::logic_error("the batch has no sampling interval");
    BatchRecords start;
    start.X = {stepper_.records().X.front()};
    start.X1 = {stepper_.records().X1.front()};
    for (auto* column : {&start.fg2, &start.pw2, &start.Fd, &start.Tf2, &start.fla, &start.flb,
                         &start.flc, &start.flh}) {
      column->push_back(std::nan(""));
    }
    return array_of(result_row(start, stepper_.noise(), 0));
  }

  // The label of the interval last run (0 before the first).
  double fault() const {
    const std::size_t done = completed();
    return done == 0 ? 0 : fault_label(config_, done);
  }

 private:
  static BatchStepper make(const BatchConfig& config, std::optional<std::uint64_t> seed,
                           std::uint64_t index) {
    NormalGenerator randn = batch_generator(seed, index);
    return BatchStepper(config, randn);
  }

  BatchConfig config_;
  BatchStepper stepper_;
  mutable std::atomic<bool> busy_ = false;
};

}  // namespace

void bind_stepper(py::module_& m) {
  py::class_<Stepper>(m, "Stepper", "One batch advanced one sampling interval per step.")
      .def(py::init<const Configuration&, std::optional<std::uint64_t>, std::uint64_t>(),
           py::arg("config"), py::arg("seed"), py::arg("batch"),
           "Prepares batch `batch` of a campaign with seed `seed` (None: the console "
           "generator) and draws all of its random numbers.")
      .def_property_readonly("intervals", &Stepper::intervals, "Sampling intervals of the batch.")
      .def_property_readonly("completed", &Stepper::completed, "Intervals run so far.")
      .def_property_readonly("finished", &Stepper::finished, "Whether every interval has run.")
      .def_property_readonly("time", &Stepper::time, "The last output time reached, h.")
      .def_property_readonly("fault_label", &Stepper::fault,
                             "Fault label of the interval last run (0 before the first).")
      .def("state", &Stepper::state,
           "The noise-free state reached (hydrogen ions as a concentration, mol/L).")
      .def("step", &Stepper::step, py::arg("actions") = py::none(),
           "Runs the next interval, with the built-in loops or with a dict of inputs an "
           "agent sets. The interpreter lock is released while it integrates.")
      .def("sample", &Stepper::sample, py::arg("k"),
           "Row k of the results (18 columns), for an interval that has run.")
      .def("initial_sample", &Stepper::initial_sample,
           "Row 0 before the first interval: NaN for the inputs and flows not yet applied.");
}

}  // namespace kelvora::python
