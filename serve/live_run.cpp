/*
 * Runs one simulated batch live on its own thread, beside a twin where one could be built, and
 * turns each new row into an event that readers fetch by position from a growing log. Operator
 * actions arrive as JSON in act(), which checks them and changes what the next step will use. The
 * stepping thread, readers and actions share their state under mutex_, and changed_ wakes whoever
 * waits on it. Helpers that don't lock, such as state(), publish(), finish() and step_once(),
 * expect the caller to hold the mutex. The free functions translate between JSON and the
 * campaign's configuration, schema and fault catalogue.
 */
#include "serve/live_run.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "campaign/batch.h"
#include "campaign/columns.h"
#include "campaign/config_schema.h"
#include "campaign/faults.h"
#include "campaign/measurements.h"
#include "campaign/settings_reader.h"
#include "campaign/twin.h"
#include "campaign/variation.h"
#include "runtime/number_text.h"
#include "serve/request_json.h"

namespace kelvora::serve {
namespace {

using campaign::CampaignConfig;
using campaign::ScenarioBatch;

// JSON's numbers have no NaN: a sample without a reading (an assay between its times) is null.
nlohmann::json numbers_json(const std::vector<double>& values) {
  nlohmann::json array = nlohmann::json::array();
  // Infinities become null here as well as NaN, so a reader has a single case to handle. The array
  // keeps its length, so position i still belongs to column i.
  for (double x : values) array.push_back(std::isfinite(x) ? nlohmann::json(x) : nlohmann::json());
  return array;
}

// The inputs an operator can hold, by the name the API gives them.
struct HeldInput {
  const char* name;
  // A pointer to member lets one loop read or write whichever input a name stands for, so state()
  // and take_inputs() both follow the table below.
  std::optional<double> IntervalActions::*field;
};
// A new row here is enough for an input to be accepted, reported in the state and listed in the
// message about unknown names. Its limits are a separate matter: take_inputs() lets only
// water_flow go below 0.
constexpr HeldInput kHeldInputs[] = {
    {"feed_rate", &IntervalActions::feed_rate},
    {"aeration", &IntervalActions::aeration},
    {"agitator_power", &IntervalActions::agitator_power},
    {"water_flow", &IntervalActions::water_flow},  // above 0 cold water, below 0 hot
    {"acid_flow", &IntervalActions::acid_flow},
    {"base_flow", &IntervalActions::base_flow},
};

// Accepts whole and fractional JSON numbers alike but converts nothing else: the string "7" is
// refused with its type named. `key` is the path the caller wants shown, such as "setpoints.ph".
double number_of(const nlohmann::json& value, const std::string& key) {
  if (!value.is_number()) {
    throw ActionError(key + " must be a number, not " + std::string(value.type_name()));
  }
  return value.get<double>();
}

// Splits on a comma followed by a space: "a, b" gives "a" at 0, then continues at 3 and gives "b".
// A comma without the space stays inside its name, and an empty text gives one empty name, not an
// empty list.
std::vector<std::string> split_names(const std::string& names) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= names.size();) {
    const std::size_t comma = names.find(", ", at);
    parts.push_back(names.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  return parts;
}

// A message of the configuration's fault reader about the one entry an action makes, with
// that entry named as the action names it: "faults[1].magnitude" becomes "fault.magnitude".
std::string as_fault_action_message(std::string message) {
  static const std::string kEntry = "faults[1]";
  // Searching again from the start ends, because every replacement makes the message four
  // characters shorter.
  for (std::size_t at; (at = message.find(kEntry)) != std::string::npos;) {
    message.replace(at, kEntry.size(), "fault");
  }
  return message;
}

// Declared ahead because tables and arrays nest in each other: with_toml_value() calls both
// functions, and both call it back. Only the outermost call leaves out `depth`.
toml::table toml_table(const nlohmann::json& json, const std::string& key, int depth = 0);
toml::array toml_array(const nlohmann::json& json, const std::string& key, int depth);

// Hands the value of `json` as TOML to `add`: objects become tables, numbers keep their kind.
// `depth` counts the tables and arrays around it; deeper than kMaxJsonDepth is refused, so
// the conversion's recursion stays shallow whatever value it is given.
template <class Add>
void with_toml_value(const nlohmann::json& json, const std::string& key, int depth, Add&& add) {
  // Only containers count towards the limit, so a plain value at the deepest permitted level still
  // passes. The check comes before the recursive call, so the level that is too deep is never
  // entered.
  if (json.is_structured() && depth >= kMaxJsonDepth) {
    throw campaign::ConfigError(echo_text(key) + ": tables and arrays nest deeper than " +
                                std::to_string(kMaxJsonDepth) + " levels");
  }
  switch (json.type()) {
    case nlohmann::json::value_t::object:
      return add(toml_table(json, key, depth + 1));
    case nlohmann::json::value_t::array:
      return add(toml_array(json, key, depth + 1));
    case nlohmann::json::value_t::boolean:
      return add(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
    // Both integer kinds end up as TOML's single signed 64-bit integer. They are kept apart from
    // the floating case so that a whole number stays an integer for the settings reader.
    case nlohmann::json::value_t::number_unsigned:
      return add(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return add(json.get<double>());
    case nlohmann::json::value_t::string:
      return add(json.get<std::string>());
    default:
      // Null lands here: TOML has no such value, so a key without a setting must be left out of
      // the object, not sent as null.
      throw campaign::ConfigError(key + ": " + std::string(json.type_name()) +
                                  " is not a configuration value");
  }
}

// `json`, an object, as a TOML table; `key` names it in messages.
toml::table toml_table(const nlohmann::json& json, const std::string& key, int depth) {
  toml::table table;
  for (const auto& item : json.items()) {
    const std::string& name = item.key();
    // The path grows with each table, so `step2` inside `batch` is reported as "batch.step2"; the
    // empty key of the outermost table adds no leading dot.
    with_toml_value(item.value(), key.empty() ? name : key + "." + name, depth,
                    [&](auto&& x) { table.insert(name, std::forward<decltype(x)>(x)); });
  }
  return table;
}

toml::array toml_array(const nlohmann::json& json, const std::string& key, int depth) {
  toml::array array;
  for (const auto& value : json) {
    // Elements are reported under the array's own key, without an index.
    with_toml_value(value, key, depth,
                    [&](auto&& x) { array.push_back(std::forward<decltype(x)>(x)); });
  }
  return array;
}

}  // namespace

CampaignConfig config_from_json(const nlohmann::json& json) {
  // Checked here because toml_table() walks its argument as an object. Inside the conversion,
  // with_toml_value() has already looked at the type before it calls toml_table().
  if (!json.is_object()) {
    throw campaign::ConfigError("the configuration must be an object of tables, not " +
                                std::string(json.type_name()));
  }
  return campaign::make_config(toml_table(json, ""));
}

nlohmann::json configuration_schema_json() {
  nlohmann::json tables = nlohmann::json::array();
  for (const campaign::Section& section : campaign::schema()) {
    nlohmann::json keys = nlohmann::json::array();
    for (const campaign::Setting& setting : section.settings) {
      nlohmann::json key = {{"key", setting.key},
                            {"help", setting.comment},
                            {"allowed", campaign::allowed_text(setting)}};
      // The default is a variant; visiting it stores the value with its own JSON type, so a number
      // stays a number and isn't turned into text.
      std::visit([&](const auto& v) { key["default"] = v; }, setting.default_value);
      // The key is left out when any value within the allowed range will do, so its presence tells
      // a client to offer a fixed list.
      if (!setting.choices.empty()) key["choices"] = setting.choices;
      keys.push_back(std::move(key));
    }
    tables.push_back({{"table", section.name}, {"help", section.comment}, {"keys", keys}});
  }
  return tables;
}

// Lists for each fault kind the targets it may be given, so a client can build its form from this
// answer. The names come from the campaign's own lists, which keeps the two in step.
nlohmann::json catalogue_json() {
  const std::vector<std::string> sensors = split_names(campaign::measured_column_names());
  const std::vector<std::string> kinetics = split_names(campaign::kinetic_parameter_names());
  std::vector<std::string> inputs(campaign::kInputSeriesNames.begin(),
                                  campaign::kInputSeriesNames.end());
  nlohmann::json kinds = nlohmann::json::array();
  for (const campaign::FaultKindInfo& info : campaign::fault_catalogue()) {
    using campaign::FaultAction;
    std::vector<std::string> targets;
    // A fixed target wins over the kind of action, and leaves a list of one. Otherwise the action
    // picks the list: input series, measured columns, or kinetic parameters for what remains.
    if (!info.fixed_target.empty()) {
      targets = {std::string(info.fixed_target)};
    } else if (info.action == FaultAction::kInput) {
      targets = inputs;
    } else if (info.action == FaultAction::kSensor) {
      targets = sensors;
    } else {
      targets = kinetics;
    }
    const char* action = info.action == FaultAction::kInput      ? "input"
                         : info.action == FaultAction::kSensor   ? "sensor"
                         : info.action == FaultAction::kActuator ? "actuator"
                                                                 : "process";
    kinds.push_back({{"id", campaign::fault_id(info.kind)},
                     {"kind", info.name},
                     {"action", action},
                     {"acts_on", info.acts_on},
                     {"magnitude_unit", info.magnitude_unit},
                     {"takes_magnitude", info.magnitude != campaign::MagnitudeRule::kNone},
                     // Input faults shape the series before the first interval.
                     {"start_while_running", info.action != FaultAction::kInput},
                     {"targets", targets}});
  }
  return kinds;
}

LiveRun::LiveRun(const CampaignConfig& config, std::optional<std::uint64_t> seed, double speed,
                 bool paused)
    : batch_(std::make_unique<ScenarioBatch>(config, seed)),
      step2_(config.batch.step2),
      speed_(speed),
      paused_(paused) {
  // Written as a negated range so that NaN, for which every comparison is false, is refused too. A
  // speed of 0 would also leave step_loop() dividing by zero.
  if (!(speed > 0 && speed <= kFastestSpeed)) {
    throw ActionError("speed must be above 0 and at most " + num2str(kFastestSpeed) +
                      " intervals per second, not " + num2str(speed));
  }
  try {
    // The twin is built from its own form of the configuration but with the same seed argument as
    // the batch.
    twin_ = std::make_unique<ScenarioBatch>(campaign::twin_config(config), seed);
  } catch (const std::exception&) {
    twin_.reset();  // the batch runs without its twin
  }
  columns_ = batch_->column_names();
  // Started last: the thread may call step_once() at once, and that reads the twin, the speed and
  // the pause flag set up above.
  thread_ = std::jthread([this](std::stop_token stop) { step_loop(stop); });
}

LiveRun::~LiveRun() {
  // The stop request ends both waits of step_loop(), which were given the token. A step already
  // under way is completed first, as the loop looks at the token only between steps.
  thread_.request_stop();
  changed_.notify_all();
}

nlohmann::json LiveRun::description() const {
  std::lock_guard lock(mutex_);
  nlohmann::json units = nlohmann::json::array();
  // The columns after the 19 keep true values, in the unit of their result column.
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // The first kBatchColumns positions match the campaign's column table, so the index alone
    // finds the unit. Later columns are looked up by name, and each of them must be known to
    // true_column_of(), since its result is dereferenced unchecked.
    units.push_back(i < campaign::kBatchColumns
                        ? campaign::kColumns[i].unit
                        : campaign::true_column(*campaign::true_column_of(columns_[i])).unit);
  }
  return {{"columns", columns_},
          {"units", units},
          {"intervals", batch_->stepper().intervals()},
          {"sampling_time", step2_},
          {"twin", twin_ != nullptr},
          {"faults", batch_->faults_json()},
          {"state", state()}};
}

// Needs mutex_ held and doesn't take it itself, because description() and act() call it from
// inside their own locks.
nlohmann::json LiveRun::state() const {
  const BatchStepper& stepper = batch_->stepper();
  nlohmann::json inputs = nlohmann::json::object();
  for (const HeldInput& input : kHeldInputs) {
    // An input that isn't held is left out altogether, so an empty object means the batch uses its
    // own inputs throughout.
    if (inputs_.*input.field) inputs[input.name] = *(inputs_.*input.field);
  }
  // Set points are shown for the interval to be run next. After the last one there is no next, so
  // the index stays on the last: with 120 of 120 completed it is 119.
  const std::size_t next = std::min(stepper.completed(), stepper.intervals() - 1);
  const std::array<double, 2> setpoints = stepper.setpoints(next);
  return {{"completed", stepper.completed()},
          {"rows", stepper.rows()},
          {"speed", speed_},
          {"paused", paused_},
          {"ended", ended_},
          {"inputs", inputs},
          {"setpoints", {{"ph", setpoints[0]}, {"temperature", setpoints[1]}}}};
}

bool LiveRun::live() const {
  std::lock_guard lock(mutex_);
  return !ended_;
}

void LiveRun::publish(std::string type, nlohmann::json data) {
  // An event's number is its position in the log, which is what lets events_from() use the number
  // as an index. The data is turned into text now, so later changes to the run can't alter an
  // event already published.
  log_.push_back({log_.size(), std::move(type), data.dump()});
  changed_.notify_all();
}

void LiveRun::finish(std::string status, std::string reason) {
  // The first ending wins: a stop that comes after a failure changes neither the status nor the
  // log, so there is a single "end" event.
  if (ended_) return;
  ended_ = true;
  // Copied before `status` is moved into the event below; state_word_locked() answers with it from
  // now on.
  end_status_ = status;
  nlohmann::json data = {{"status", std::move(status)},
                         {"completed", batch_->stepper().completed()}};
  if (!reason.empty()) data["reason"] = std::move(reason);
  publish("end", std::move(data));
}

void LiveRun::stop() {
  std::lock_guard lock(mutex_);
  // Only marks the run as ended; the stepping thread sees that when it next gets the mutex, and
  // leaves its loop.
  finish("stopped", "");
}

std::string LiveRun::state_word() const {
  std::lock_guard lock(mutex_);
  return state_word_locked();
}

std::string LiveRun::state_word_locked() const {
  // The ending outranks the pause flag, which keeps its last value after the run has ended.
  if (ended_) return end_status_;
  return paused_ ? "paused" : "running";
}

nlohmann::json LiveRun::summary() const {
  // Called before the lock below because description() takes the same mutex. A step may fall
  // between the two, so `run` can be slightly older than the fields around it.
  nlohmann::json run = description();
  std::lock_guard lock(mutex_);
  const BatchStepper& stepper = batch_->stepper();
  return {{"state", state_word_locked()},
          {"time", static_cast<double>(stepper.completed()) * step2_},
          {"rows", stepper.rows()},
          {"completed", stepper.completed()},
          {"intervals", stepper.intervals()},
          {"paused", paused_},
          {"speed", speed_},
          {"watchers", watchers_},
          {"run", std::move(run)}};
}

void LiveRun::watch(bool opens) {
  std::lock_guard lock(mutex_);
  if (opens) {
    ++watchers_;
  } else {
    --watchers_;
  }
  // Set on closing as well as on opening, so the time allowed for abandonment counts from the
  // moment the last watcher left.
  attended_ = std::chrono::steady_clock::now();
}

bool LiveRun::end_if_abandoned(std::chrono::steady_clock::duration after) {
  std::lock_guard lock(mutex_);
  // One open watcher keeps the run alive however long ago it came. Without watchers, the time
  // since the last watch() or act() decides.
  if (ended_ || watchers_ > 0 || std::chrono::steady_clock::now() - attended_ < after) {
    return false;
  }
  finish("abandoned", "nobody watched or steered the run for " +
                          num2str(std::chrono::duration<double>(after).count()) + " s");
  changed_.notify_all();
  return true;
}

std::size_t LiveRun::memory_bytes() const {
  std::lock_guard lock(mutex_);
  const BatchStepper& stepper = batch_->stepper();
  // A run still going is charged for all its intervals, the size it may grow to; an ended one only
  // for the rows it has. Of 200 intervals, a run stopped at 50 rows drops from 200 shares to 50.
  return (ended_ ? stepper.rows() : stepper.intervals()) * kRunBytesPerInterval;
}

std::vector<double> LiveRun::row_of(const ScenarioBatch& batch, std::size_t k) const {
  return batch.row(k);
}

nlohmann::json LiveRun::faults_event() const {
  // `from` is the index of the next interval to run: after 40 completed intervals it is 40,
  // counted from 0.
  return {{"faults", batch_->faults_json()}, {"from", batch_->stepper().completed()}};
}

bool LiveRun::step_once() {
  BatchStepper& stepper = batch_->stepper();
  if (stepper.finished()) return false;
  // Remembered before the step, so that the loop below publishes exactly the rows this step adds.
  const std::size_t shown = stepper.rows();
  try {
    stepper.step(inputs_);
  } catch (const std::exception& e) {
    finish("failed", e.what());
    return false;
  }
  if (twin_ && !twin_->stepper().finished()) {
    try {
      // The twin gets the same held inputs, so that the operator's hand on them isn't what sets
      // the two apart.
      twin_->stepper().step(inputs_);
    } catch (const std::exception&) {
      twin_.reset();  // the twin stops; the batch goes on
    }
  }
  // One row an interval; a shutdown adds the sample of the crossing.
  for (std::size_t k = shown; k < stepper.rows(); ++k) {
    nlohmann::json sample = {{"k", k}, {"row", numbers_json(row_of(*batch_, k))}};
    const std::array<double, 2> setpoints = stepper.setpoints(k);
    sample["setpoints"] = {setpoints[0], setpoints[1]};
    // The twin may have stopped earlier or have fewer rows; the sample then goes out without a
    // "twin" entry.
    if (twin_ && k < twin_->stepper().rows()) {
      std::vector<double> twin_row = row_of(*twin_, k);
      // Cuts off the columns of true values that follow the batch's regular ones, so the twin's
      // row is shorter than the batch's when there are such columns.
      twin_row.resize(campaign::kBatchColumns);
      sample["twin"] = numbers_json(twin_row);
    }
    publish("sample", std::move(sample));
  }
  // Asked before finished(), so a shutdown is reported as one, with its message, even if it also
  // finishes the batch. The samples are already in the log, which leaves "end" as the last event.
  if (stepper.shutdown()) {
    finish("shutdown", stepper.shutdown()->message());
  } else if (stepper.finished()) {
    finish("ok", "");
  }
  return true;
}

void LiveRun::step_loop(std::stop_token stop) {
  // The mutex is held through each step and released only while waiting, so actions and readers
  // see the run between steps, never in the middle of one.
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested() && !ended_) {
    if (paused_ && steps_asked_ == 0) {
      // Asked-for steps wake the loop although the run stays paused: a step of 3 runs three
      // intervals one after the other without a delay, then waits here again.
      changed_.wait(lock, stop, [this] { return ended_ || !paused_ || steps_asked_ > 0; });
      continue;
    }
    // Counted down while running too, so steps asked for without a pause are used up by the normal
    // pace and don't speed it up.
    if (steps_asked_ > 0) --steps_asked_;
    step_once();
    if (!paused_) {
      const auto pause = std::chrono::duration<double>(1.0 / speed_);
      // The predicate is always false, so a notification doesn't cut the delay short; only a stop
      // request does. At speed 4 the delay is 250 ms, added to the time the step took, and a
      // changed speed counts from the next delay.
      changed_.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::microseconds>(pause),
                        [] { return false; });
    }
  }
}

LiveRun::Events LiveRun::events_from(std::size_t from, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Returns at once when there are events past `from`, otherwise after `wait` at the latest,
  // possibly with none.
  changed_.wait_for(lock, wait, [&] { return log_.size() > from; });
  Events events;
  // A long backlog is handed out in portions; the caller asks again from the position after the
  // last event it got.
  const std::size_t to = std::min(log_.size(), from + kEventsPerRead);
  for (std::size_t i = from; i < to; ++i) events.events.push_back(log_[i]);
  // True only once the reader has reached the end of the log, so an ended run with a remaining
  // backlog isn't reported as over before its "end" event is delivered.
  events.ended = ended_ && to == log_.size();
  return events;
}

void LiveRun::take_inputs(const nlohmann::json& inputs) {
  if (!inputs.is_object()) throw ActionError("inputs must be an object of input names");
  // Changes go into a copy that starts from the inputs held now: names the request doesn't mention
  // keep their value, and an error in any entry leaves inputs_ untouched.
  IntervalActions held = inputs_;
  for (const auto& item : inputs.items()) {
    const std::string& name = item.key();
    const nlohmann::json& value = item.value();
    const auto* input = std::find_if(std::begin(kHeldInputs), std::end(kHeldInputs),
                                     [&](const HeldInput& h) { return name == h.name; });
    if (input == std::end(kHeldInputs)) {
      std::string known;
      for (const HeldInput& h : kHeldInputs)
        known += (known.empty() ? "" : ", ") + std::string(h.name);
      throw ActionError("unknown input \"" + echo_text(name) + "\" (one of " + known + ")");
    }
    if (value.is_null()) {
      held.*input->field = std::nullopt;  // back to the batch's own input
      continue;
    }
    const double x = number_of(value, "inputs." + name);
    const bool signed_flow = input->field == &IntervalActions::water_flow;
    if (!std::isfinite(x) || (!signed_flow && x < 0)) {
      throw ActionError("inputs." + name + " must be a finite number" +
                        (signed_flow ? "" : " of at least 0") + ", not " + num2str(x));
    }
    held.*input->field = x;
  }
  try {
    // Checks the combination, including inputs held from earlier requests, before it replaces the
    // one in use.
    batch_->stepper().check(held);  // the plant's capacities
  } catch (const std::invalid_argument& e) {
    throw ActionError(e.what());
  }
  inputs_ = held;
}

void LiveRun::take_setpoints(const nlohmann::json& setpoints) {
  if (!setpoints.is_object()) throw ActionError("setpoints must be an object: ph, temperature");
  // A set point missing from the request stays empty and is passed on that way, so one can be sent
  // without the other.
  std::optional<double> ph, temperature;
  for (const auto& [name, value] : setpoints.items()) {
    if (name == "ph") {
      ph = number_of(value, "setpoints.ph");
    } else if (name == "temperature") {
      temperature = number_of(value, "setpoints.temperature");
    } else {
      throw ActionError("unknown set point \"" + echo_text(name) + "\" (one of ph, temperature)");
    }
  }
  try {
    batch_->stepper().change_setpoints(ph, temperature);
    // The twin follows the operator's set points as it does the inputs, while faults started by
    // hand go to the batch alone.
    if (twin_) twin_->stepper().change_setpoints(ph, temperature);
  } catch (const std::invalid_argument& e) {
    throw ActionError(e.what());
  }
}

void LiveRun::take_fault(const nlohmann::json& fault) {
  if (!fault.is_object()) throw ActionError("fault must be an object: kind, target, magnitude");
  // A fault started now acts from the next interval until it is ended: its window is the
  // run's to set, never the request's.
  for (const auto& [key, value] : fault.items()) {
    if (key != "kind" && key != "target" && key != "magnitude") {
      throw ActionError("fault: unknown key \"" + echo_text(key) +
                        "\" (one of kind, target, magnitude; a fault started now acts until "
                        "end_fault)");
    }
  }
  // Read as a [[faults]] entry of a configuration, so the same rules name what is wrong.
  nlohmann::json entry = fault;
  // This can't overwrite anything from the request, since a `start` key was refused above.
  entry["start"] = 0;
  toml::table root;
  toml::array faults;
  faults.push_back(toml_table(entry, "fault"));
  root.insert("faults", std::move(faults));
  campaign::FaultSettings settings;
  try {
    settings = campaign::read_fault_settings(campaign::SettingsTable(root, ""));
  } catch (const campaign::SettingError& e) {
    throw ActionError(as_fault_action_message(e.what()));
  } catch (const campaign::ConfigError& e) {
    throw ActionError(as_fault_action_message(e.what()));
  }
  try {
    batch_->start_fault_now(settings.faults.front());
  } catch (const std::invalid_argument& e) {
    throw ActionError(e.what());
  }
  publish("faults", faults_event());
}

void LiveRun::take_end_fault() {
  // The count of ended faults doubles as the check: 0 means there was nothing to end, which is
  // refused, and no event is published.
  if (batch_->end_faults_now() == 0) throw ActionError("no fault acts on the batch now");
  publish("faults", faults_event());
}

nlohmann::json LiveRun::act(const nlohmann::json& action) {
  if (!action.is_object()) throw ActionError("an action must be a JSON object");
  static const std::vector<std::string> kKnown = {"speed",  "pause", "step",      "setpoints",
                                                  "inputs", "fault", "end_fault", "stop"};
  // All names are checked before the lock is taken, so a misspelt action is refused without
  // holding up the run.
  for (const auto& [name, value] : action.items()) {
    if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
      throw ActionError(
          "unknown action \"" + echo_text(name) +
          "\" (one of speed, pause, step, setpoints, inputs, fault, end_fault, stop)");
    }
  }
  std::lock_guard lock(mutex_);
  attended_ = std::chrono::steady_clock::now();
  // Everything that would need a further step is refused after the end. Speed, pause and stop
  // still pass, and stop then has no effect because finish() returns early.
  const bool steers = action.contains("setpoints") || action.contains("inputs") ||
                      action.contains("fault") || action.contains("end_fault") ||
                      action.contains("step");
  if (ended_ && steers) throw ActionError("the run has ended");
  // Checked first, so a refused action changes nothing.
  std::optional<double> speed;
  if (action.contains("speed")) {
    speed = number_of(action["speed"], "speed");
    if (!(*speed > 0 && *speed <= kFastestSpeed)) {
      throw ActionError("speed must be above 0 and at most " + num2str(kFastestSpeed) +
                        " intervals per second, not " + num2str(*speed));
    }
  }
  if (action.contains("pause") && !action["pause"].is_boolean()) {
    throw ActionError("pause must be true or false");
  }
  std::size_t steps = 0;
  if (action.contains("step")) {
    const nlohmann::json& step = action["step"];
    // Only whole numbers without a sign pass: -1 and 2.5 are refused, and so is 3.0, which the
    // parser keeps as a floating number. The kind is tested first, as get() on a string would
    // throw an error of the JSON library.
    if (!step.is_number_unsigned() || step.get<std::uint64_t>() == 0 ||
        step.get<std::uint64_t>() > batch_->stepper().intervals()) {
      throw ActionError("step must be a whole number of intervals from 1 to " +
                        std::to_string(batch_->stepper().intervals()) + ", not " + step.dump());
    }
    steps = step.get<std::size_t>();
  }
  if (action.contains("inputs")) take_inputs(action["inputs"]);
  if (action.contains("setpoints")) take_setpoints(action["setpoints"]);
  // Ending comes before starting, so a request with both replaces the acting faults by the new
  // one; the other order would end the fault it had just started.
  if (action.contains("end_fault")) take_end_fault();
  if (action.contains("fault")) take_fault(action["fault"]);
  if (speed) speed_ = *speed;
  if (action.contains("pause")) paused_ = action["pause"].get<bool>();
  // Added, not set, so requests that arrive before the loop has caught up aren't lost: 2 and then
  // 3 make five steps.
  steps_asked_ += steps;
  if (action.contains("stop")) finish("stopped", "");
  // Wakes a paused loop to look at the new pause flag and step count. The state returned is the
  // one just after the action, as the mutex is still held.
  changed_.notify_all();
  return state();
}

}  // namespace kelvora::serve
