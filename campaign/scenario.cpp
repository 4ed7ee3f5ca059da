#include "campaign/scenario.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "campaign/config_schema.h"
#include "campaign/seeds.h"
#include "runtime/number_text.h"
#include "runtime/range.h"
#include "runtime/run_error.h"

namespace kelvora::campaign {
namespace {

// The configuration tables whose numbers a batch may vary: not its times and not the
// entry-form fault, which are the campaign's design rather than a batch's spread.
constexpr std::array<std::string_view, 5> kVariedTables = {
    "initial", "inputs", "temperature_control", "ph_control", "feed_profile"};

// Console entry-form fault types that change their series.
constexpr double kStepFaultType = 1;
constexpr double kRampFaultType = 0;

// Streams of a batch run without a seed (the console program's generator for the process).
constexpr std::uint64_t kUnseededBatch = 0;

const Setting* numeric_setting(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view table = key.substr(0, dot);
  if (std::find(kVariedTables.begin(), kVariedTables.end(), table) == kVariedTables.end()) {
    return nullptr;
  }
  const Setting* setting = find_setting(table, key.substr(dot + 1));
  if (!setting || (setting->rule != Rule::kFinite && setting->rule != Rule::kPositive &&
                   setting->rule != Rule::kNonNegative)) {
    return nullptr;
  }
  return setting;
}

std::optional<std::string_view> kinetic_name(std::string_view key) {
  if (!key.starts_with(kKineticsPrefix)) return std::nullopt;
  const std::string_view name = key.substr(kKineticsPrefix.size());
  if (!is_kinetic_parameter(name)) return std::nullopt;
  return name;
}

const toml::table* sub_table(const toml::table& root, std::string_view name) {
  const toml::node* node = root.get(name);
  if (node && !node->is_table()) SettingsTable(root, "").fail(name, "must be a table");
  return node ? node->as_table() : nullptr;
}

MeasurementSettings read_measurements(const toml::table& root) {
  MeasurementSettings settings;
  if (const toml::table* table = sub_table(root, "measurements")) {
    settings = read_measurement_settings(SettingsTable(*table, "measurements"));
  }
  if (const toml::table* table = sub_table(root, "output")) {
    const SettingsTable output(*table, "output");
    output.refuse_unknown_keys({"truth"});
    settings.truth = output.optional_flag("truth").value_or(false);
  }
  return settings;
}

std::vector<VariationSetting> read_variation(const toml::table& root) {
  const toml::table* table = sub_table(root, kVariationTable);
  if (!table) return {};
  std::vector<VariationSetting> settings =
      read_variation_settings(SettingsTable(*table, std::string(kVariationTable)));
  check_variation_targets(settings, is_variation_target, variation_target_names());
  return settings;
}

// The entry-form fault must not share a sample with a scenario fault: a sample has one label.
void check_entry_form_overlap(const FaultSettings& faults, const BatchConfig& batch) {
  const std::optional<FaultSetting> entry = entry_form_fault(batch);
  if (!entry) return;
  if (faults.random) {
    throw SettingError("random_faults", 0,
                       "random faults cannot be combined with the input_fault table's fault");
  }
  const std::size_t N = whole_steps(batch.tt, batch.step2);
  const SampleWindow mine = sample_window(*entry, batch.step2, N);
  for (std::size_t n = 0; n < faults.faults.size(); ++n) {
    const SampleWindow other = sample_window(faults.faults[n], batch.step2, N);
    if (mine.empty() || other.empty() || mine.first > other.last || other.first > mine.last) {
      continue;
    }
    throw SettingError("faults[" + std::to_string(n + 1) + "]", 0,
                       "overlaps the input_fault table's fault: faults of one batch may not "
                       "overlap in time");
  }
}

}  // namespace

bool is_scenario_table(std::string_view name) {
  return std::find(kScenarioTables.begin(), kScenarioTables.end(), name) != kScenarioTables.end();
}

bool is_variation_target(std::string_view key) {
  return numeric_setting(key) != nullptr || kinetic_name(key).has_value();
}

std::string variation_target_names() {
  std::string names;
  for (std::string_view table : kVariedTables) {
    names += (names.empty() ? "" : ", ") + std::string(table) + ".<number>";
  }
  return names + ", kinetics.<" + kinetic_parameter_names() + ">";
}

Scenario read_scenario(const toml::table& root, const BatchConfig& batch) {
  Scenario scenario;
  scenario.faults = read_fault_settings(SettingsTable(root, ""));
  check_fault_settings(scenario.faults, batch.tt, batch.step2);
  check_entry_form_overlap(scenario.faults, batch);
  scenario.second_fault = faults_may_overlap(scenario.faults, batch.tt, batch.step2);
  scenario.variation = read_variation(root);
  scenario.measurements = read_measurements(root);
  check_measurement_settings(scenario.measurements, batch.tt, batch.step2);
  return scenario;
}

std::vector<std::size_t> truth_columns(const Scenario& scenario) {
  if (!scenario.measurements.truth) return {};
  return measured_truth_columns(scenario.measurements, sensor_fault_columns(scenario.faults));
}

BatchStreams batch_streams(std::optional<std::uint64_t> batch_seed) {
  const std::uint64_t seed = batch_seed.value_or(kUnseededBatch);
  return {batch_seed ? NormalGenerator(stream_seed(seed, Stream::kProcess)) : NormalGenerator(),
          NormalGenerator(stream_seed(seed, Stream::kVariation)),
          NormalGenerator(stream_seed(seed, Stream::kRandomFaults)),
          NormalGenerator(stream_seed(seed, Stream::kMeasurements))};
}

ScenarioDraw draw_scenario(const BatchConfig& configured, const toml::table& effective,
                           const Scenario& scenario, BatchStreams& streams) {
  ScenarioDraw draw{configured, kinetics_of(effective), {}};
  std::string refusal;  // the first drawn value its rule refuses: every draw is still made
  const auto value_of = [&](std::string_view key) -> double {
    if (const auto name = kinetic_name(key)) return *model_parameter(draw.parameters, *name);
    return effective.at_path(key).value<double>().value_or(0);
  };
  const auto apply = [&](std::string_view key, double value) {
    if (const auto name = kinetic_name(key)) {
      *model_parameter(draw.parameters, *name) = value;
      return;
    }
    const Setting& setting = *numeric_setting(key);
    if (!rule_allows(setting.rule, value)) {
      if (refusal.empty()) {
        refusal = "variation drew " + std::string(key) + " = " + num2str(value) +
                  ", which must be " + allowed_text(setting);
      }
      return;
    }
    setting.apply(draw.batch, value);
  };
  draw.variation =
      variation_json(apply_variation(scenario.variation, value_of, apply, streams.variation));
  if (!refusal.empty()) throw DrawRefused(refusal, draw.variation);
  draw.faults = batch_faults(scenario.faults, draw.batch.tt, streams.faults);
  return draw;
}

std::optional<FaultSetting> entry_form_fault(const BatchConfig& batch) {
  const Fault& f = batch.fault;
  if (f.f1 != 1 || (f.ftype != kStepFaultType && f.ftype != kRampFaultType)) return std::nullopt;
  const bool step = f.ftype == kStepFaultType;
  return FaultSetting{step ? FaultKind::kInputStep : FaultKind::kInputRamp,
                      std::string(kInputSeriesNames[static_cast<std::size_t>(f.varno) - 1]),
                      f.start, f.end, step ? f.mag_step : f.mag_ramp};
}

namespace {

using enum FaultKind;

// The console program's input fault never drives an input to zero or below.
constexpr double kInputFloor = 0.00001;
// The ramp adds 0.01 x slope x hours in the window, as the console program's ramp does.
constexpr double kRampScale = 0.01;

}  // namespace

bool is_sensor(FaultKind kind) {
  return fault_info(kind).action == FaultAction::kSensor;
}

void apply_input_faults(std::span<const FaultSetting> faults, std::vector<std::vector<double>>& z,
                        double step2) {
  for (const FaultSetting& fault : faults) {
    if (fault.kind != kInputStep && fault.kind != kInputRamp) continue;
    std::vector<double>& row = z[*input_series(fault.target)];
    const SampleWindow window = sample_window(fault, step2, row.size());
    double c = 0;  // hours of window time so far
    for (std::size_t k = window.first; k <= window.last && k < row.size(); ++k) {
      if (fault.kind == kInputStep) {
        row[k] = row[k] * (1 + fault.magnitude / 100);
      } else {
        c = c + step2;
        row[k] = row[k] + kRampScale * c * fault.magnitude;
      }
      if (row[k] <= 0) row[k] = kInputFloor;
    }
  }
}

BatchFaults::BatchFaults(std::vector<FaultSetting> faults, double step2, std::size_t N,
                         NormalGenerator& fault_stream, const ModelParameters& nominal)
    : faults_(std::move(faults)), step2_(step2), nominal_(nominal), current_(nominal) {
  for (const FaultSetting& setting : faults_) {
    Active fault;
    fault.setting = setting;
    fault.window = sample_window(setting, step2, N);
    if (is_sensor(setting.kind)) fault.column = *measured_column(setting.target);
    if (setting.kind == kSensorNoise && !fault.window.empty()) {
      fault.noise = fault_stream.draw(fault.window.last - fault.window.first + 1);
    }
    active_.push_back(std::move(fault));
  }
}

void BatchFaults::start_now(const FaultSetting& setting, std::size_t first, std::size_t N,
                            NormalGenerator& fault_stream) {
  if (fault_info(setting.kind).action == FaultAction::kInput) {
    throw std::invalid_argument(std::string(fault_info(setting.kind).name) +
                                " shapes an input series before the batch runs; set it in the "
                                "configuration's [[faults]] instead");
  }
  Active fault;
  fault.setting = setting;
  fault.window = {first, N - 1};
  if (is_sensor(setting.kind)) fault.column = *measured_column(setting.target);
  if (setting.kind == kSensorNoise && !fault.window.empty()) {
    fault.noise = fault_stream.draw(fault.window.last - fault.window.first + 1);
  }
  faults_.push_back(setting);
  active_.push_back(std::move(fault));
}

std::size_t BatchFaults::end_after(std::size_t last, double end) {
  std::size_t ended = 0;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    Active& fault = active_[i];
    // An input fault's series were made before the batch ran: it acts to its end.
    if (fault_info(fault.setting.kind).action == FaultAction::kInput) continue;
    if (fault.window.empty() || fault.window.last <= last || fault.window.first > last + 1) {
      continue;
    }
    // A fault whose first sample has not run yet ends with no sample: the empty window.
    fault.window =
        fault.window.first <= last ? SampleWindow{fault.window.first, last} : SampleWindow{1, 0};
    fault.setting.end = end;
    faults_[i].end = end;
    ++ended;
  }
  return ended;
}

std::vector<SampleWindow> BatchFaults::windows() const {
  std::vector<SampleWindow> windows;
  for (const Active& fault : active_) windows.push_back(fault.window);
  return windows;
}

double BatchFaults::sensor_value(const Active& fault, std::size_t k, double value) const {
  const std::size_t n = k - fault.window.first;  // samples of the window before this one
  switch (fault.setting.kind) {
    case kSensorBias:
      return value + fault.setting.magnitude;
    case kSensorDrift:
      return value + fault.setting.magnitude * static_cast<double>(n + 1) * step2_;
    case kSensorNoise:
      return value + fault.setting.magnitude * fault.noise[n];
    default:
      return value;
  }
}

double BatchFaults::reading(std::size_t column, std::size_t k, double value) {
  for (Active& fault : active_) {
    if (!is_sensor(fault.setting.kind) || fault.column != column || !fault.window.contains(k)) {
      continue;
    }
    if (fault.setting.kind != kSensorStuck) return sensor_value(fault, k, value);
    if (!fault.holding) fault.held = value, fault.holding = true;
    return fault.held;
  }
  return value;
}

double BatchFaults::actuator_value(Active& fault, std::size_t k, double commanded) {
  if (!fault.window.contains(k)) return commanded;
  switch (fault.setting.kind) {
    case kFeedPumpStuck:
    case kCoolingValveStuck:
      if (!fault.holding) fault.held = commanded, fault.holding = true;
      return fault.held;
    default:
      return commanded * (1 - fault.setting.magnitude);
  }
}

ModelInputs BatchFaults::applied(std::size_t k, const ModelInputs& in) {
  ModelInputs out = in;
  for (Active& fault : active_) {
    switch (fault.setting.kind) {
      case kFeedPumpStuck:
      case kFeedPumpLoss:
        out.F = actuator_value(fault, k, in.F);
        break;
      case kAerationLoss:
        out.fgg = actuator_value(fault, k, in.fgg);
        break;
      case kAgitationLoss:
        out.pww = actuator_value(fault, k, in.pww);
        break;
      case kCoolingValveStuck:
      case kCoolingValveLoss:
        // The cold-water valve matters only while the loop cools; a stuck valve holds the
        // opening it had when the fault began.
        if (fault.setting.kind == kCoolingValveStuck && fault.window.contains(k) &&
            !fault.holding) {
          fault.held = in.Fc, fault.holding = true;
        }
        if (in.b == 0) out.Fc = std::max(actuator_value(fault, k, in.Fc), kNoWaterFlow);
        break;
      default:
        break;
    }
  }
  return out;
}

void BatchFaults::input_series(std::vector<std::vector<double>>& z) {
  apply_input_faults(faults_, z, step2_);
}

void BatchFaults::measure(std::size_t k, double& ph, double& temperature) {
  ph = reading(kPhColumn, k, ph);
  temperature = reading(kTemperatureColumn, k, temperature);
}

void BatchFaults::reach_plant(std::size_t k, ModelInputs& inputs) {
  inputs = applied(k, inputs);
}

const ModelParameters& BatchFaults::parameters(std::size_t k) {
  current_ = nominal_;
  for (const Active& fault : active_) {
    if (fault.setting.kind != kKineticStep || !fault.window.contains(k)) continue;
    double* value = model_parameter(current_, fault.setting.target);
    *value = *value * parameter_factor(fault.setting.target, k);
  }
  return current_;
}

double BatchFaults::parameter_factor(std::string_view name, std::size_t k) const {
  for (const Active& fault : active_) {
    if (fault.setting.kind == kKineticStep && fault.setting.target == name &&
        fault.window.contains(k)) {
      return 1 + fault.setting.magnitude / 100;
    }
  }
  return 1;
}

double BatchFaults::recorded(std::size_t column, std::size_t k,
                             const std::function<double(std::size_t)>& measured) const {
  return recorded_through(column, k, measured, active_.size());
}

double BatchFaults::recorded_through(std::size_t column, std::size_t k,
                                     const std::function<double(std::size_t)>& measured,
                                     std::size_t faults) const {
  double value = measured(k);
  for (std::size_t i = 0; i < faults; ++i) {
    const Active& fault = active_[i];
    if (!is_sensor(fault.setting.kind) || fault.column != column || !fault.window.contains(k) ||
        std::isnan(value)) {
      continue;
    }
    if (fault.setting.kind != kSensorStuck) {
      value = sensor_value(fault, k, value);
      continue;
    }
    // Sample k holds a reading, so the window's first reading is at k or before it.
    for (std::size_t j = fault.window.first; j <= k; ++j) {
      const double reading = recorded_through(column, j, measured, i);
      if (!std::isnan(reading)) {
        value = reading;
        break;
      }
    }
  }
  return value;
}

bool BatchFaults::faults_record_of(std::size_t column) const {
  return std::any_of(active_.begin(), active_.end(), [column](const Active& fault) {
    return is_sensor(fault.setting.kind) && fault.column == column && !fault.window.empty();
  });
}

}  // namespace kelvora::campaign
