// The fit's core seen from Python: batches replayed from their tables with their sensitivities
// (campaign/calibration.h), for kelvora.fit.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "campaign/columns.h"
#include "campaign/calibration.h"
#include "python/module/bindings.h"
#include "sim/model_parameter_names.h"

namespace py = pybind11;

namespace kelvora::python {
namespace {

// A batch held for a fit: its configuration (kept alive here) and its recorded columns.
struct HeldBatch {
  // `batch.config` is a raw pointer into this object. Because the configuration sits on the heap
  // behind a shared pointer, copying or moving a HeldBatch leaves that address valid.
  std::shared_ptr<const Configuration> config;
  campaign::FitBatch batch;
};

// Builds the object behind Python's `FitBatch`. The configuration is copied, so the batch does not
// depend on the lifetime of the Python object passed in. Names and sample times are taken over as
// given, without checks here.
HeldBatch held_batch(std::string name, const Configuration& config, const py::dict& columns,
                     std::vector<double> sample_times) {
  HeldBatch held{std::make_shared<const Configuration>(config), {}};
  held.batch.name = std::move(name);
  held.batch.config = &held.config->checked;
  // One slot per column before the fault label, indexed by column number, so slot c belongs to
  // `kColumns[c]` whichever columns are given.
  held.batch.columns.resize(campaign::kFaultColumn);
  for (std::size_t c = 0; c < campaign::kFaultColumn; ++c) {
    const std::string column(campaign::kColumns[c].name);
    // A column absent from the dict is no error here: its slot stays an empty vector. Keys that
    // match no column name are ignored.
    if (!columns.contains(column)) continue;
    const auto values = columns[column.c_str()].cast<py::array_t<double, py::array::forcecast>>();
    held.batch.columns[c].assign(values.data(), values.data() + values.size());
  }
  held.batch.sample_times = std::move(sample_times);
  return held;
}

// Turns one Python dict into a typed point. Every key is optional: a missing list becomes empty, a
// missing `tolerance` leaves FitPoint's own default, and unknown keys are passed over silently. A
// value of the wrong type fails in its cast.
campaign::FitPoint fit_point(const py::dict& point) {
  campaign::FitPoint p;
  // Keeps the dict's insertion order, so the pairs reach the core in the order the caller wrote
  // them.
  auto pairs = [&](const char* key) {
    std::vector<std::pair<std::string, double>> list;
    if (point.contains(key)) {
      for (auto item : point[key].cast<py::dict>()) {
        list.emplace_back(item.first.cast<std::string>(), item.second.cast<double>());
      }
    }
    return list;
  };
  auto names = [&](const char* key) {
    return point.contains(key) ? point[key].cast<std::vector<std::string>>()
                               : std::vector<std::string>{};
  };
  p.parameters = pairs("parameters");
  p.initial = pairs("initial");
  p.sensitivity_parameters = names("sensitivity_parameters");
  p.sensitivity_initial = names("sensitivity_initial");
  if (point.contains("tolerance")) p.relative_tolerance = point["tolerance"].cast<double>();
  return p;
}

// Copies one prediction into new numpy arrays, which own their data and so outlive the C++ result.
// The flat buffers must be row-major, with the target varying fastest: with 9 state columns and 3
// targets, row 1, column 4, target 2 is element (1 * 9 + 4) * 3 + 2 = 41. With no targets, the
// last axis has length 0.
py::tuple prediction_arrays(campaign::FitPrediction&& prediction) {
  const auto rows = static_cast<py::ssize_t>(prediction.rows);
  const auto columns = static_cast<py::ssize_t>(campaign::kStateColumns);
  const auto targets = static_cast<py::ssize_t>(prediction.targets);
  py::array_t<double> values({rows, columns});
  std::copy(prediction.values.begin(), prediction.values.end(), values.mutable_data());
  py::array_t<double> sensitivities({rows, columns, targets});
  std::copy(prediction.sensitivities.begin(), prediction.sensitivities.end(),
            sensitivities.mutable_data());
  return py::make_tuple(values, sensitivities, prediction.steps);
}

}  // namespace

void bind_fit(py::module_& m) {
  // To Python, both exceptions are ValueErrors, and FitReplayError derives from FitDataError: a
  // handler for FitDataError also catches a failed replay, so a caller that tells them apart must
  // test for FitReplayError first.
  const auto& data_error =
      py::register_exception<campaign::FitDataError>(m, "FitDataError", PyExc_ValueError);
  // Registered after its base, so that it is the one a failed integration raises.
  py::register_exception<campaign::FitReplayError>(m, "FitReplayError", data_error.ptr());

  py::class_<HeldBatch>(m, "FitBatch", "A batch's recorded table and configuration, for a fit.")
      .def(py::init(&held_batch), py::arg("name"), py::arg("config"), py::arg("columns"),
           py::arg("sample_times") = std::vector<double>{},
           "`columns` maps column names to float arrays (the table's time ... hot_water_flow); "
           "`sample_times` (ascending, h), when given, are where the model is wanted, the "
           "table's rows then being the inputs as applied at any increasing times.")
      .def_property_readonly("name", [](const HeldBatch& b) { return b.batch.name; });

  m.def(
      "fit_predict",
      [](const std::vector<const HeldBatch*>& batches, const std::vector<py::dict>& points,
         unsigned threads) {
        // Must come before the loop, which indexes `points` by the batch count.
        if (batches.size() != points.size()) {
          throw std::invalid_argument("fit_predict: one point per batch");
        }
        // Batches and points are gathered into plain C++ values first, since Python objects may
        // not be touched once the lock is released. The batch copies still point at configurations
        // owned by the HeldBatch objects, which must stay alive until the call returns.
        std::vector<campaign::FitBatch> plain;
        std::vector<campaign::FitPoint> typed;
        for (std::size_t i = 0; i < batches.size(); ++i) {
          plain.push_back(batches[i]->batch);
          typed.push_back(fit_point(points[i]));
        }
        std::vector<campaign::FitPrediction> predictions;
        {
          // The inner scope ends the release: the lock is held again before the result arrays are
          // built, and also before an exception leaving `predict_batches` is turned into a Python
          // one.
          py::gil_scoped_release released;
          predictions = campaign::predict_batches(plain, typed, threads);
        }
        py::list out;
        for (auto& p : predictions) out.append(prediction_arrays(std::move(p)));
        return out;
      },
      py::arg("batches"), py::arg("points"), py::arg("threads") = 0,
      "Replays every batch under its point (a dict of `parameters` and `initial` values, the "
      "`sensitivity_parameters` and `sensitivity_initial` to differentiate by, `tolerance`) "
      "in parallel with the interpreter lock released; per batch (values rows x 9, "
      "sensitivities rows x 9 x targets, solver steps), the state columns in table units.");

  m.def(
      "assay_sample_rows",
      [](const Configuration& config, const py::array_t<double, py::array::forcecast>& time) {
        py::dict out;
        for (auto& [column, rows] : campaign::assay_sample_rows(
                 config.checked, std::span<const double>(time.data(), time.size()))) {
          // Given only a size and a pointer, the array copies the rows, so it stays valid after
          // the core's result is destroyed.
          out[py::str(std::string(campaign::kColumns[column].name))] = py::array_t<long>(
              static_cast<py::ssize_t>(rows.size()), rows.data());
        }
        return out;
      },
      py::arg("config"), py::arg("time"),
      "For each assayed column, the row every row's assay result was taken from (-1: none).");

  m.def(
      "measurement_sd",
      [](const Configuration& config) {
        py::dict out;
        for (auto& [column, sd] : campaign::measurement_sd(config.checked)) {
          out[py::str(std::string(campaign::kColumns[column].name))] = sd;
        }
        return out;
      },
      py::arg("config"), "The standard deviation of every noisy or assayed column.");

  // Each entry is (name, standard value, meaning, domain text). The value is read through the
  // entry's member pointer, so it comes from the standard parameter set itself and not from a
  // second table.
  py::list parameters;
  for (const NamedModelParameter& p : kModelParameterNames) {
    parameters.append(py::make_tuple(std::string(p.name), kStandardModelParameters.*(p.field),
                                     std::string(p.meaning), std::string(domain_text(p.domain))));
  }
  m.attr("model_parameters") = py::tuple(parameters);
  py::list initial;
  const std::string keys = campaign::fittable_initial_names();
  // Splits the comma-separated text into names. For "ab, cd", the first pass finds the separator
  // at 2, takes "ab" and moves to 4; the second finds none, so the end is clamped to the size 6,
  // "cd" is taken, and start becomes 8, which stops the loop. An empty text gives an empty tuple.
  for (std::size_t start = 0; start < keys.size();) {
    const std::size_t end = std::min(keys.find(", ", start), keys.size());
    initial.append(py::str(keys.substr(start, end - start)));
    start = end + 2;
  }
  m.attr("fittable_initial") = py::tuple(initial);
  py::list state_columns;
  py::dict units;
  // The state columns are consecutive in the batch table, so an offset from the first one reaches
  // them all. Their count is also the length of the second axis of the arrays `fit_predict`
  // returns.
  for (std::size_t i = 0; i < campaign::kStateColumns; ++i) {
    const campaign::Column& column = campaign::kColumns[campaign::kFirstStateColumn + i];
    state_columns.append(py::str(std::string(column.name)));
    units[py::str(std::string(column.name))] = std::string(column.unit);
  }
  m.attr("state_columns") = py::tuple(state_columns);
  m.attr("state_units") = units;
  // The core lists these as column numbers; Python gets their names in the same order, which are
  // the keys `FitBatch` looks up in its `columns` dict.
  py::list replay_columns;
  for (std::size_t c : campaign::kReplayColumns) {
    replay_columns.append(py::str(std::string(campaign::kColumns[c].name)));
  }
  m.attr("replay_columns") = py::tuple(replay_columns);
}

}  // namespace kelvora::python
