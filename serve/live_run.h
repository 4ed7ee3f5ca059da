#pragma once
// One batch run live for the dashboard: stepped on its own thread at a chosen speed, paused,
// stepped by hand, steered (set points, inputs, faults started and ended now), and its normal
// twin stepped beside it with the same steering but no fault.
//
// Everything the run makes is an event in one ordered log (a sample row, a change of its
// faults, the end), so any number of watchers can follow it from any point, and a watcher
// that reconnects resumes where it left off.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/batch.h"
#include "campaign/config.h"
#include "sim/interval_limit.h"

namespace kelvora::serve {

// An action the run refuses; its message names the bad value.
class ActionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Intervals per second a run goes at when none is chosen, and the fastest it can be asked
// for: above a few hundred a second the charts cannot show the difference.
inline constexpr double kDefaultSpeed = 20;
inline constexpr double kFastestSpeed = 5000;

// Memory a run may hold per sampling interval, counted at most, for the server's budget: the
// batch's and its twin's records (sim/interval_limit.h) and the event that carries the
// interval's sample, its numbers printed in at most 25 bytes each (the longest shortest
// round-trip text of a double, "-2.2250738585072014e-308", and a comma) for the 19 columns,
// up to 19 true columns, the twin's 19 columns and the two set points, with 128 bytes for
// the event's keys and its place in the log.
inline constexpr std::size_t kNumberTextBytes = 25;
inline constexpr std::size_t kSampleNumbersAtMost = 19 + 19 + 19 + 2;
inline constexpr std::size_t kEventOverheadBytes = 128;
inline constexpr std::size_t kRunBytesPerInterval =
    2 * kBatchBytesPerInterval + kSampleNumbersAtMost * kNumberTextBytes + kEventOverheadBytes;
// Events a watcher is handed at once: a watcher that joins a long run late reads its history
// in pieces, never as one copy of the whole log.
inline constexpr std::size_t kEventsPerRead = 1024;

// One event of a run: its place in the log (from 0), its type and its JSON data.
struct RunEvent {
  std::size_t id;
  std::string type;  // "sample", "faults" or "end"
  std::string data;
};

class LiveRun {
 public:
  // Prepares the batch of `config` with `seed` (none: the console program's generator) and
  // its twin, and starts stepping at `speed` intervals per second, paused when `paused`.
  // Raises the preparation's errors (campaign::ConfigError, RunError, ...).
  LiveRun(const campaign::CampaignConfig& config, std::optional<std::uint64_t> seed, double speed,
          bool paused);
  ~LiveRun();  // stops the stepping thread
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // What a watcher needs before the first sample: columns with units, interval count, the
  // sampling time, the set points, the faults and the state of the run.
  nlohmann::json description() const;

  // Applies one action object (keys: speed, pause, step, setpoints, inputs, fault,
  // end_fault, stop) and returns the run's state after it. A malformed value is refused
  // (ActionError) before anything changes; the parts act in the order inputs, set points,
  // end_fault, fault, so a fault the batch refuses leaves the parts before it applied.
  nlohmann::json act(const nlohmann::json& action);

  // The events from `from` on, at most kEventsPerRead of them; waits up to `wait` when there
  // is none yet. `ended` is set when the last of them is the end event.
  struct Events {
    std::vector<RunEvent> events;
    bool ended = false;
  };
  Events events_from(std::size_t from, std::chrono::milliseconds wait);

  // Whether the batch is still stepping (or waiting to be stepped).
  bool live() const;
  // Ends the run now: no more intervals, an end event with status "stopped".
  void stop();

  // The word the run's state goes by: "running" or "paused" while live, then the status of
  // its end event ("ok", "shutdown", "failed", "stopped", "abandoned").
  std::string state_word() const;
  // What a list of runs shows of it: {"state", "time" (hours simulated), "rows",
  // "completed", "intervals", "paused", "speed", "watchers", "run": description()}.
  nlohmann::json summary() const;

  // A watcher's event stream opens (true) or closes (false). Watching and acting are the
  // attention that keeps a run from being abandoned.
  void watch(bool opens);
  // Ends the run as "abandoned" when nobody has watched it or acted on it for `after`;
  // returns whether it did.
  bool end_if_abandoned(std::chrono::steady_clock::duration after);

  // Memory the run holds, counted at most (kRunBytesPerInterval): every interval of a live
  // run, the intervals it ran of an ended one.
  std::size_t memory_bytes() const;

 private:
  void step_loop(std::stop_token stop);
  bool step_once();  // steps the batch and its twin one interval; false at the end
  void publish(std::string type, nlohmann::json data);
  void finish(std::string status, std::string reason);
  nlohmann::json state() const;
  std::string state_word_locked() const;  // with mutex_ held
  nlohmann::json faults_event() const;
  void take_inputs(const nlohmann::json& inputs);
  void take_setpoints(const nlohmann::json& setpoints);
  void take_fault(const nlohmann::json& fault);
  void take_end_fault();
  std::vector<double> row_of(const campaign::ScenarioBatch& batch, std::size_t k) const;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::unique_ptr<campaign::ScenarioBatch> batch_;
  std::unique_ptr<campaign::ScenarioBatch> twin_;  // null when the twin could not run
  std::vector<std::string> columns_;
  double step2_;
  double speed_;
  bool paused_;
  std::size_t steps_asked_ = 0;  // intervals to run by hand while paused
  IntervalActions inputs_;       // inputs an operator holds, every interval until released
  bool ended_ = false;
  std::vector<RunEvent> log_;
  std::string end_status_;  // the end event's status, once ended
  std::size_t watchers_ = 0;
  std::chrono::steady_clock::time_point attended_ = std::chrono::steady_clock::now();
  std::jthread thread_;
};

// A configuration given as JSON: an object of tables as `GET /api/defaults` gives them, any
// table or key left out taking its default. Raises campaign::ConfigError.
campaign::CampaignConfig config_from_json(const nlohmann::json& json);

// The batch settings of a configuration as JSON: each table with every key's value, unit
// and meaning, default and what it may be; the form of the page is built from it.
nlohmann::json configuration_schema_json();

// The fault catalogue as JSON: id, kind, where it acts, what on, unit, targets.
nlohmann::json catalogue_json();

}  // namespace kelvora::serve
