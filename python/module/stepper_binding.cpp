// `_core.EpisodeSettings`, `_core.Episode` and the names the environment shows (actions with
// their ranges, reward terms, observation ranges): the C++ side of `kelvora.Env`.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/batch.h"
#include "present/figure_render.h"
#include "present/graphics.h"
#include "present/result_plots.h"
#include "python/module/bindings.h"
#include "python/module/env_core.h"
#include "python/module/rgb_image.h"

namespace py = pybind11;

namespace kelvora::python {
namespace {

template <class Values>
py::array_t<double> array_of(const Values& values) {
  return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

// Refuses a second call while another thread is inside one: `step` runs without the
// interpreter lock, and an episode is not to be read or stepped by two threads at once.
class InUse {
 public:
  explicit InUse(std::atomic<bool>& busy) : busy_(busy) {
    if (busy_.exchange(true)) throw std::runtime_error("the batch is being stepped by another thread");
  }
  ~InUse() { busy_ = false; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// A result column or set point entry, by the name an observation gives it.
std::size_t observed_entry(const std::string& name) {
  if (const std::optional<std::size_t> column = campaign::result_column(name)) return *column;
  for (std::size_t i = 0; i < kSetpointNames.size(); ++i)
    if (name == kSetpointNames[i]) return kResultColumns + i;
  throw py::value_error("observed column " + name + ": not a measured column (" +
                        campaign::result_column_names() +
                        ") nor a set point (ph_setpoint, "
                        "temperature_setpoint)");
}

// A float32 copy of an observation, the type the spaces hold.
py::array_t<float> single_precision(std::span<const double> values) {
  py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

std::shared_ptr<EpisodeSettings> episode_settings(
    const Configuration& config, bool external, const std::vector<std::string>& observed,
    bool scale_observations, bool scale_actions, const std::vector<double>& weights) {
  auto settings = std::make_shared<EpisodeSettings>();
  settings->external = external;
  settings->scale_observations = scale_observations;
  settings->scale_actions = scale_actions;
  settings->capacity = config.checked.batch.plant.capacity;
  settings->actions = action_bounds(settings->capacity);
  if (observed.empty()) throw py::value_error("observed: name at least one column");
  const auto& assays = config.checked.scenario->measurements.assays;
  for (const std::string& name : observed) {
    const std::size_t column = observed_entry(name);
    if (std::find(settings->observed.begin(), settings->observed.end(), column) !=
        settings->observed.end())
      throw py::value_error("observed column " + name + ": named twice");
    settings->observed.push_back(column);
    settings->assayed.push_back(std::any_of(assays.begin(), assays.end(), [&](const auto& a) {
      return a.column == column;
    }));
  }
  if (weights.size() != kRewardTerms)
    throw py::value_error("reward weights: " + std::to_string(kRewardTerms) + " values needed");
  std::copy(weights.begin(), weights.end(), settings->weights.begin());
  return settings;
}

// One episode as Python holds it: the C++ episode and its reusable observation buffer.
class PyEpisode {
 public:
  explicit PyEpisode(std::shared_ptr<const EpisodeSettings> settings)
      : episode_(std::move(settings)) {}
  PyEpisode(const PyEpisode& other) : episode_(other.episode_) {}

  py::array_t<float> reset(const Configuration& config, std::uint64_t seed, std::uint64_t batch) {
    InUse guard(busy_);
    observation_.resize(observation_size());
    {
      py::gil_scoped_release released;
      episode_.reset(config.checked, seed, batch, observation_);
    }
    return single_precision(observation_);
  }

  // (observation, reward, terminated, truncated): truncated is always false, left for the
  // time limits a user adds.
  py::tuple step(const std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>>& action,
                 bool physical) {
    InUse guard(busy_);
    observation_.resize(observation_size());
    std::span<const double> values;
    if (action) {
      if (action->ndim() != 1)
        throw py::value_error("action must be a vector of " + std::to_string(kActionCount) +
                              " values, not an array of " + std::to_string(action->ndim()) +
                              " dimensions");
      values = {action->data(), static_cast<std::size_t>(action->size())};
    }
    StepOutcome outcome;
    {
      py::gil_scoped_release released;
      outcome =
          physical ? episode_.replay(values, observation_) : episode_.step(values, observation_);
    }
    return py::make_tuple(single_precision(observation_), outcome.reward, outcome.terminated,
                          false);
  }

  std::size_t observation_size() const { return episode_.settings().observation_size(); }
  const Episode& episode() const { return episode_; }

  std::size_t completed() const { return batch().stepper().completed(); }
  std::size_t intervals() const { return batch().stepper().intervals(); }

  py::array_t<double> state() const {
    InUse guard(busy_);
    return array_of(batch().stepper().state());
  }

  // The batch table's rows known so far (after a shutdown, up to the crossing), row-major.
  py::array_t<double> rows() const {
    InUse guard(busy_);
    const std::size_t n = batch().stepper().rows();
    const std::size_t width = campaign::kBatchColumns + batch().extra_columns().size();
    py::array_t<double> table({n, width});
    auto view = table.mutable_unchecked<2>();
    for (std::size_t k = 0; k < n; ++k) {
      const std::vector<double> row = batch().row(k);
      for (std::size_t c = 0; c < width; ++c) view(k, c) = row[c];
    }
    return table;
  }

  py::array_t<double> action_log() const {
    const std::vector<double>& log = episode_.action_log();
    const std::size_t k = kActionCount;
    py::array_t<double> actions({log.size() / k, k});
    std::copy(log.begin(), log.end(), actions.mutable_data());
    return actions;
  }

 private:
  const campaign::ScenarioBatch& batch() const { return episode_.scenario_batch(); }

  Episode episode_;
  std::vector<double> observation_;  // the newest observation as computed
  mutable std::atomic<bool> busy_ = false;
};

// The interlock that ended the episode, as a dict.
py::dict shutdown_of(const Shutdown& trip) {
  py::dict d;
  d["interlock"] = trip.interlock;
  d["value"] = trip.value;
  d["time"] = trip.time;
  d["reason"] = trip.reason;
  d["message"] = trip.message();
  return d;
}

// Why an episode ended, as `info["end"]` says it.
const char* ending_name(Ending ending) {
  return ending == Ending::kInterlock ? "interlock" : "batch end";
}

// A step's info: the same keys with the same types on every step, and `end` (why the episode
// ended) and `shutdown` (the interlock's trip) only on the step that ends it.
py::dict info_of(const Episode& episode) {
  const StepInfo& info = episode.info();
  py::dict terms;
  for (std::size_t t = 0; t < kRewardTerms; ++t)
    terms[py::str(std::string(kRewardTermNames[t]))] = info.terms[t];
  py::dict out;
  out["seed"] = episode.seed();
  out["batch"] = episode.batch();
  out["time"] = info.time;
  out["interval"] = info.interval;
  out["fault"] = info.fault;
  out["reward_terms"] = terms;
  if (episode.ended()) out["end"] = ending_name(episode.ending());
  if (episode.ending() == Ending::kInterlock) out["shutdown"] = shutdown_of(*episode.shutdown());
  return out;
}

// The outputs figure of the program's result plots (the states against time) for the rows
// so far, drawn by the figure renderer as a (height, width, 3) RGB image.
py::array_t<std::uint8_t> render_rows(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& rows, int width,
    int height) {
  if (rows.ndim() != 2 || rows.shape(1) < static_cast<py::ssize_t>(kResultColumns))
    throw py::value_error("rows: a table of at least 18 columns");
  if (width <= 0 || height <= 0) throw py::value_error("render: width and height must be positive");
  constexpr double kOutputsGroup = 4;  // plotvat's group of the state variables
  const auto n = static_cast<std::size_t>(rows.shape(0));
  std::vector<double> matrix(n * kResultColumns);
  for (std::size_t c = 0; c < kResultColumns; ++c)
    for (std::size_t k = 0; k < n; ++k) matrix[c * n + k] = rows.at(k, c);
  Graphics graphics;
  {
    py::gil_scoped_release released;
    plotvat(graphics, Value::scalar(kOutputsGroup), Value::matrix(n, kResultColumns, matrix));
  }
  return rgb_image(graphics.figures().front(), width, height);
}

}  // namespace

void bind_stepper(py::module_& m) {
  py::list actions, names;
  for (const ActionBound& a : action_bounds(kActuatorCapacities)) {
    actions.append(py::make_tuple(std::string(a.name), std::string(a.unit), a.low, a.high));
    names.append(std::string(a.name));
  }
  m.attr("ACTIONS") = py::tuple(actions);  // under the default capacities
  m.attr("action_names") = py::tuple(names);
  py::list terms;
  for (std::size_t t = 0; t < kRewardTerms; ++t)
    terms.append(py::make_tuple(std::string(kRewardTermNames[t]), kRewardGains[t],
                                kDefaultRewardWeights[t]));
  m.attr("REWARD_TERMS") = py::tuple(terms);
  py::list states;
  for (std::string_view name : kStateNames) states.append(std::string(name));
  m.attr("STATE_NAMES") = py::tuple(states);
  m.attr("SETPOINT_NAMES") =
      py::make_tuple(std::string(kSetpointNames[0]), std::string(kSetpointNames[1]));
  m.def(
      "observation_range",
      [](const std::string& name, double batch_time) {
        const ColumnRange range =
            observation_range(observed_entry(name), batch_time, kActuatorCapacities);
        return py::make_tuple(range.low, range.high);
      },
      py::arg("name"), py::arg("batch_time"),
      "The (low, high) a scaled observation maps to [-1, 1] for a measured column or set "
      "point, under the default plant capacities.");

  m.def("render_rows", &render_rows, py::arg("rows"), py::arg("width"), py::arg("height"),
        "The states of a batch table's rows against time, as the program's outputs figure "
        "draws them: a (height, width, 3) uint8 RGB image.");

  py::class_<EpisodeSettings, std::shared_ptr<EpisodeSettings>>(
      m, "EpisodeSettings", "How episodes are observed and rewarded (shared, read-only).")
      .def(py::init(&episode_settings), py::arg("config"), py::arg("external"),
           py::arg("observed"), py::arg("scale_observations"), py::arg("scale_actions"),
           py::arg("weights"))
      .def_property_readonly("observation_names", &EpisodeSettings::observation_names)
      .def_property_readonly(
          "actions",
          [](const EpisodeSettings& s) {
            py::list actions;
            for (const ActionBound& a : s.actions)
              actions.append(py::make_tuple(std::string(a.name), std::string(a.unit), a.low, a.high));
            return py::tuple(actions);
          },
          "(name, unit, low, high) of every entry of an action vector, in order.")
      .def_property_readonly("observation_size", &EpisodeSettings::observation_size);

  py::class_<PyEpisode>(m, "Episode", "One batch stepped as an environment's episode.")
      .def(py::init([](const std::shared_ptr<EpisodeSettings>& settings) {
             return PyEpisode(settings);
           }),
           py::arg("settings"))
      .def("reset", &PyEpisode::reset, py::arg("config"), py::arg("seed"), py::arg("batch"),
           "Starts batch `batch` of the campaign with seed `seed`; returns the observation.")
      .def("step", &PyEpisode::step, py::arg("action") = py::none(), py::arg("physical") = false,
           "Runs the next interval: (observation, reward, terminated, False). The "
           "interpreter lock is released while it integrates. physical=True takes the action "
           "in physical units even when actions are scaled (a row of action_log, to replay).")
      .def_property_readonly("observation_size", &PyEpisode::observation_size)
      .def_property_readonly("seed", [](const PyEpisode& e) { return e.episode().seed(); })
      .def_property_readonly("batch", [](const PyEpisode& e) { return e.episode().batch(); })
      .def("info", [](const PyEpisode& e) { return info_of(e.episode()); })
      .def(
          "copy", [](const PyEpisode& e) { return PyEpisode(e); },
          "A snapshot that continues exactly as this episode would.")
      .def("state", &PyEpisode::state,
           "The noise-free state reached (hydrogen ions as a concentration, mol/L).")
      .def("rows", &PyEpisode::rows, "The batch table's rows so far (row-major).")
      .def("action_log", &PyEpisode::action_log, "The actions applied so far, one row a step.")
      .def_property_readonly("started", [](const PyEpisode& e) { return e.episode().started(); })
      .def_property_readonly("ended", [](const PyEpisode& e) { return e.episode().ended(); })
      .def_property_readonly("completed", &PyEpisode::completed)
      .def_property_readonly("intervals", &PyEpisode::intervals)
      .def_property_readonly("columns",
                             [](const PyEpisode& e) {
                               return py::tuple(
                                   py::cast(e.episode().scenario_batch().column_names()));
                             })
      .def_property_readonly(
          "faults_json",
          [](const PyEpisode& e) { return e.episode().scenario_batch().faults_json().dump(); })
      .def_property_readonly("variation_json", [](const PyEpisode& e) {
        return e.episode().scenario_batch().variation().dump();
      });
}

}  // namespace kelvora::python
