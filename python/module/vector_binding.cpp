// `_core.VectorEpisodes`: n episodes stepped together across a thread pool, without the
// interpreter lock, with the vector convention of resetting a copy on the step after its
// episode ended. Copy i steps exactly as a lone `_core.Episode` would, whatever the threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/module/bindings.h"
#include "python/module/env_core.h"
#include "runtime/worker_pool.h"

namespace py = pybind11;

namespace kelvora::python {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using SeedArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

class VectorEpisodes {
 public:
  // `config` is what an automatic reset starts the next batch under.
  VectorEpisodes(std::shared_ptr<const EpisodeSettings> settings, const Configuration& config,
                 std::size_t n, unsigned helpers)
      : settings_(std::move(settings)), config_(config.checked), pool_(helpers) {
    if (n == 0) throw py::value_error("a vector environment needs at least one copy");
    episodes_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) episodes_.emplace_back(settings_);
  }

  std::size_t size() const { return episodes_.size(); }

  // Starts copy i (every i with mask[i]) at batch batches[i] of the campaign with seed
  // seeds[i] under `config`. Returns the (n, m) observations; rows of copies not reset are
  // left 0 for the caller to fill from its previous observation.
  py::array_t<float> reset(const Configuration& config, const SeedArray& seeds,
                           const SeedArray& batches, const std::vector<bool>& mask) {
    const std::size_t n = size(), m = settings_->observation_size();
    if (static_cast<std::size_t>(seeds.size()) != n || static_cast<std::size_t>(batches.size()) != n ||
        mask.size() != n)
      throw py::value_error("reset: one seed, batch and mask entry per copy (" +
                            std::to_string(n) + ")");
    py::array_t<float> observations({n, m});
    std::fill_n(observations.mutable_data(), n * m, 0.0f);
    float* out = observations.mutable_data();
    const std::uint64_t* s = seeds.data();
    const std::uint64_t* b = batches.data();
    buffer_.resize(n * m);
    {
      py::gil_scoped_release released;
      pool_.run(n, [&](std::size_t i) {
        if (!mask[i]) return;
        const std::span<double> row(buffer_.data() + i * m, m);
        episodes_[i].reset(config.checked, s[i], b[i], row);
        std::copy(row.begin(), row.end(), out + i * m);
      });
    }
    return observations;
  }

  // One step of every copy: (observations, rewards, terminated, truncated, reset) where
  // reset[i] says copy i started its next batch in this step instead (its action ignored,
  // reward 0, neither flag set). `truncated` is all false: time limits are the user's.
  py::tuple step(const std::optional<DoubleArray>& actions) {
    const std::size_t n = size(), m = settings_->observation_size();
    const std::size_t k = settings_->external ? kActionCount : 0;
    const double* act = nullptr;
    const bool shaped = actions && actions->ndim() == 2 &&
                        static_cast<std::size_t>(actions->shape(0)) == n &&
                        static_cast<std::size_t>(actions->shape(1)) == k;
    if (settings_->external) {
      if (!shaped)
        throw py::value_error("actions must be an array of shape (" + std::to_string(n) + ", " +
                              std::to_string(k) + ")");
      act = actions->data();
    } else if (actions && !shaped) {
      throw py::value_error(
          "actions: the built-in loops act under control='builtin'; pass "
          "None or an empty (" +
          std::to_string(n) + ", 0) array");
    }
    py::array_t<float> observations({n, m});
    py::array_t<double> rewards(n);
    py::array_t<bool> terminated(n), truncated(n), reset(n);
    float* obs = observations.mutable_data();
    double* reward = rewards.mutable_data();
    bool* term = terminated.mutable_data();
    bool* restarted = reset.mutable_data();
    std::fill_n(truncated.mutable_data(), n, false);
    buffer_.resize(n * m);
    {
      py::gil_scoped_release released;
      pool_.run(n, [&](std::size_t i) {
        Episode& episode = episodes_[i];
        const std::span<double> out(buffer_.data() + i * m, m);
        if (episode.ended()) {
          episode.reset(config_, episode.seed(), episode.batch() + 1, out);
          reward[i] = 0;
          term[i] = false;
          restarted[i] = true;
        } else {
          const std::span<const double> action =
              act ? std::span<const double>(act + i * k, k) : std::span<const double>();
          const StepOutcome outcome = episode.step(action, out);
          reward[i] = outcome.reward;
          term[i] = outcome.terminated;
          restarted[i] = false;
        }
        std::copy(out.begin(), out.end(), obs + i * m);
      });
    }
    return py::make_tuple(observations, rewards, terminated, truncated, reset);
  }

  // The info arrays of the last reset or step: seed, batch, time, interval, fault (n,),
  // reward_terms (n, terms), state (n, states) and ending (n,): 0 running, 1 the batch's end,
  // 2 an interlock.
  py::dict info() const {
    const std::size_t n = size();
    py::array_t<std::uint64_t> seed(n), batch(n), interval(n);
    py::array_t<double> time(n), fault(n), terms({n, static_cast<std::size_t>(kRewardTerms)});
    py::array_t<double> state({n, kStateNames.size()});
    py::array_t<std::uint8_t> ending(n);
    double* states = state.mutable_data();
    std::uint8_t* endings = ending.mutable_data();
    std::uint64_t *seeds = seed.mutable_data(), *batches = batch.mutable_data(),
                  *intervals = interval.mutable_data();
    double *times = time.mutable_data(), *faults = fault.mutable_data(),
           *term = terms.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
      const Episode& e = episodes_[i];
      const StepInfo& s = e.info();
      seeds[i] = e.seed();
      batches[i] = e.batch();
      intervals[i] = s.interval;
      times[i] = s.time;
      faults[i] = s.fault;
      std::copy(s.terms.begin(), s.terms.end(), term + i * kRewardTerms);
      const State& y = e.scenario_batch().stepper().state();
      std::copy(y.begin(), y.end(), states + i * kStateNames.size());
      endings[i] = static_cast<std::uint8_t>(e.ending());
    }
    py::dict out;
    out["seed"] = seed;
    out["batch"] = batch;
    out["time"] = time;
    out["interval"] = interval;
    out["fault"] = fault;
    out["reward_terms"] = terms;
    out["state"] = state;
    out["ending"] = ending;
    return out;
  }

  std::string faults_json(std::size_t i) const {
    return episodes_.at(i).scenario_batch().faults_json().dump();
  }
  std::string variation_json(std::size_t i) const {
    return episodes_.at(i).scenario_batch().variation().dump();
  }
  // The interlock that ended copy i's episode as (interlock, value, time, reason, message),
  // or None.
  py::object shutdown(std::size_t i) const {
    const Episode& e = episodes_.at(i);
    if (!e.started() || !e.shutdown()) return py::none();
    const Shutdown& trip = *e.shutdown();
    return py::make_tuple(trip.interlock, trip.value, trip.time, trip.reason, trip.message());
  }
  unsigned threads() const { return pool_.helpers() + 1; }

 private:
  std::shared_ptr<const EpisodeSettings> settings_;
  campaign::CampaignConfig config_;
  std::vector<Episode> episodes_;
  std::vector<double> buffer_;  // the (n, m) observations as computed
  WorkerPool pool_;
};

}  // namespace

void bind_vector(py::module_& m) {
  py::class_<VectorEpisodes>(m, "VectorEpisodes", "Episodes stepped together on a thread pool.")
      .def(
          py::init([](const std::shared_ptr<EpisodeSettings>& settings, const Configuration& config,
                      std::size_t n, std::optional<unsigned> threads) {
            const unsigned cores = WorkerPool::processors();
            const unsigned use = threads ? *threads : std::min<unsigned>(cores, n);
            if (use == 0) throw py::value_error("threads must be at least 1");
            return std::make_unique<VectorEpisodes>(settings, config, n, use - 1);
          }),
          py::arg("settings"), py::arg("config"), py::arg("n"), py::arg("threads") = py::none())
      .def("reset", &VectorEpisodes::reset, py::arg("config"), py::arg("seeds"), py::arg("batches"),
           py::arg("mask"))
      .def("step", &VectorEpisodes::step, py::arg("actions") = py::none())
      .def("info", &VectorEpisodes::info)
      .def("faults_json", &VectorEpisodes::faults_json, py::arg("i"))
      .def("variation_json", &VectorEpisodes::variation_json, py::arg("i"))
      .def("shutdown", &VectorEpisodes::shutdown, py::arg("i"))
      .def_property_readonly("threads", &VectorEpisodes::threads)
      .def("__len__", &VectorEpisodes::size);
}

}  // namespace kelvora::python
