#include "python/module/env_core.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "campaign/batch.h"
#include "campaign/seeds.h"
#include "runtime/number_text.h"

namespace kelvora::python {
namespace {

// Result columns of the inputs and flows applied during an interval: an observation takes
// them from the interval it ends, and reads 0 for them before the first interval.
constexpr std::array<std::size_t, 8> kAppliedColumns = {
    kAerationColumn, kAgitatorPowerColumn, kFeedRateColumn,      kFeedTemperatureColumn,
    kAcidFlowColumn, kBaseFlowColumn,      kColdWaterFlowColumn, kHotWaterFlowColumn};
// Elements of the model's state.
constexpr std::size_t kStatePenicillin = 3, kStateVolume = 4, kStateHydrogenIons = 6,
                      kStateTemperature = 7;
constexpr double kWattHoursPerKilowattHour = 1000.0;
// A float32 action is within half a float32 unit in the last place of the double it stands
// for: 2^-24 relative.
constexpr double kSinglePrecisionRounding = 0x1p-24;

// The inputs of an action vector, in the order of `action_bounds`.
constexpr std::array<std::optional<double> IntervalActions::*, kActionCount> kActionInputs = {
    &IntervalActions::feed_rate,  &IntervalActions::aeration,  &IntervalActions::agitator_power,
    &IntervalActions::water_flow, &IntervalActions::acid_flow, &IntervalActions::base_flow,
};

// Scaling ranges of the result columns that are neither inputs nor flows (those span 0 to
// their capacity) nor the time. The default batch spans substrate 0-15 g/L, oxygen 91-100 %,
// biomass to 21 g/L, penicillin to 1.5 g/L, volume 99-113 L, CO2 to 3.6 mmole/L and heat to
// 126 kcal; the bands leave room for batches run harder. pH and temperature are regulated to
// within a few hundredths around pH 5 and 298 K: their bands reach the low pH interlock (4)
// and 4 K either side, so that a drift of 0.1 moves the scaled value by 0.1 and 0.025.
constexpr ColumnRange kFeedTemperatureRange{290.0, 302.0};  // K; nominal 296, +-0.5 excited
constexpr ColumnRange kSubstrateRange{0.0, 20.0};           // g/L
constexpr ColumnRange kDissolvedOxygenRange{50.0, 110.0};   // % of the initial value
constexpr ColumnRange kBiomassRange{0.0, 30.0};             // g/L
constexpr ColumnRange kPenicillinRange{0.0, 2.0};           // g/L
constexpr ColumnRange kVolumeRange{90.0, 150.0};            // L; 150 is the volume interlock
constexpr ColumnRange kCo2Range{0.0, 5.0};                  // mmole/L
constexpr ColumnRange kPhRange{4.0, 6.0};
constexpr ColumnRange kTemperatureRange{294.0, 302.0};  // K
constexpr ColumnRange kHeatRange{0.0, 250.0};           // kcal

double scaled(double value, ColumnRange range) {
  const double x = 2.0 * (value - range.low) / (range.high - range.low) - 1.0;
  return std::clamp(x, -1.0, 1.0);
}

double penicillin_mass(const State& y) { return y[kStatePenicillin] * y[kStateVolume]; }
double ph_of(const State& y) { return -std::log10(y[kStateHydrogenIons]); }

// `given` as an action within [low, high]: a value within float32 rounding of a bound is the
// bound; NaN and values farther out are refused.
std::optional<double> within(double given, double low, double high) {
  if (given >= low && given <= high) return given;
  if (given < low && low - given <= std::abs(low) * kSinglePrecisionRounding) return low;
  if (given > high && given - high <= std::abs(high) * kSinglePrecisionRounding) return high;
  return std::nullopt;
}

}  // namespace

ColumnRange observation_range(std::size_t entry, double batch_time,
                              const ActuatorCapacities& capacity) {
  switch (entry) {
    case kTimeColumn:
      return {0.0, batch_time};
    case kAerationColumn:
      return {0.0, capacity.aeration};
    case kAgitatorPowerColumn:
      return {0.0, capacity.agitator_power};
    case kFeedRateColumn:
      return {0.0, capacity.feed_rate};
    case kFeedTemperatureColumn:
      return kFeedTemperatureRange;
    case kSubstrateColumn:
      return kSubstrateRange;
    case kDissolvedOxygenColumn:
      return kDissolvedOxygenRange;
    case kBiomassColumn:
      return kBiomassRange;
    case kPenicillinColumn:
      return kPenicillinRange;
    case kVolumeColumn:
      return kVolumeRange;
    case kCo2Column:
      return kCo2Range;
    case kPhColumn:
    case kPhSetpointEntry:
      return kPhRange;
    case kTemperatureColumn:
    case kTemperatureSetpointEntry:
      return kTemperatureRange;
    case kHeatColumn:
      return kHeatRange;
    case kAcidFlowColumn:
      return {0.0, capacity.acid_flow};
    case kBaseFlowColumn:
      return {0.0, capacity.base_flow};
    case kColdWaterFlowColumn:
      return {0.0, capacity.cold_water_flow};
    case kHotWaterFlowColumn:
      return {0.0, capacity.hot_water_flow};
    default:
      throw std::out_of_range("no observation entry " + std::to_string(entry));
  }
}

std::size_t EpisodeSettings::observation_size() const {
  return observed.size() + static_cast<std::size_t>(std::count(assayed.begin(), assayed.end(), true));
}

std::vector<std::string> EpisodeSettings::observation_names() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    const std::string name(observed[i] < kResultColumns
                               ? campaign::kColumns[observed[i]].name
                               : kSetpointNames[observed[i] - kResultColumns]);
    names.push_back(name);
    if (assayed[i]) names.push_back(name + "_age");
  }
  return names;
}

Episode::Episode(std::shared_ptr<const EpisodeSettings> settings)
    : settings_(std::move(settings)) {}

Episode::Episode(const Episode& other)
    : settings_(other.settings_),
      batch_(other.batch_ ? std::make_unique<campaign::ScenarioBatch>(*other.batch_) : nullptr),
      seed_(other.seed_),
      batch_index_(other.batch_index_),
      batch_time_(other.batch_time_),
      held_(other.held_),
      held_since_(other.held_since_),
      info_(other.info_),
      ending_(other.ending_),
      action_log_(other.action_log_) {}

const campaign::ScenarioBatch& Episode::scenario_batch() const {
  if (!batch_) throw std::logic_error("no episode yet: call reset() first");
  return *batch_;
}

void Episode::reset(const campaign::CampaignConfig& config, std::uint64_t seed,
                    std::uint64_t batch, std::span<double> observation) {
  auto next = std::make_unique<campaign::ScenarioBatch>(config, campaign::batch_seed(seed, batch));
  const BatchStepper& stepper = next->stepper();
  if (stepper.intervals() == 0) throw std::logic_error("the batch has no sampling interval");
  batch_ = std::move(next);
  seed_ = seed;
  batch_index_ = batch;
  batch_time_ = config.batch.tt;
  info_ = StepInfo{};
  ending_ = Ending::kNone;
  action_log_.clear();
  held_.assign(settings_->observed.size(), 0.0);
  held_since_.assign(settings_->observed.size(), 0.0);
  observe(observation);
}

IntervalActions Episode::interval_actions(std::span<const double> action, bool scaled_action) {
  const ActionBounds& bounds = settings_->actions;
  if (action.empty()) {
    throw std::invalid_argument("action: control='external' needs a vector of " +
                                std::to_string(bounds.size()) + " values");
  }
  if (action.size() != bounds.size()) {
    throw std::invalid_argument("action must hold " + std::to_string(bounds.size()) +
                                " values, not " + std::to_string(action.size()));
  }
  std::array<double, kActionCount> value{};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const ActionBound& bound = bounds[i];
    const double given = action[i];
    const double low = scaled_action ? -1.0 : bound.low, high = scaled_action ? 1.0 : bound.high;
    const std::optional<double> taken = within(given, low, high);
    if (!taken) {
      throw std::invalid_argument("action " + std::string(bound.name) + " = " +
                                  num2str(given) + " is outside [" + num2str(low) +
                                  ", " + num2str(high) + "]");
    }
    // The mapped value clamped, since low + (high - low) may round past high.
    value[i] = scaled_action
                   ? std::clamp(bound.low + (*taken + 1.0) / 2.0 * (bound.high - bound.low),
                                bound.low, bound.high)
                   : *taken;
  }
  action_log_.insert(action_log_.end(), value.begin(), value.end());
  IntervalActions actions;
  for (std::size_t i = 0; i < bounds.size(); ++i) actions.*kActionInputs[i] = value[i];
  return actions;
}

StepOutcome Episode::step(std::span<const double> action, std::span<double> observation) {
  return advance(action, settings_->scale_actions, observation);
}

StepOutcome Episode::replay(std::span<const double> applied, std::span<double> observation) {
  return advance(applied, false, observation);
}

StepOutcome Episode::advance(std::span<const double> action, bool scaled,
                             std::span<double> observation) {
  if (!batch_) throw std::logic_error("no episode yet: call reset() first");
  if (ended()) throw std::logic_error("the episode has ended: call reset() to start another");
  BatchStepper& stepper = batch_->stepper();
  const State before = stepper.state();
  const double start = stepper.time();
  if (settings_->external) {
    const std::size_t logged = action_log_.size();
    const IntervalActions actions = interval_actions(action, scaled);
    try {
      stepper.step(actions);
    } catch (...) {
      action_log_.resize(logged);
      throw;
    }
  } else {
    if (!action.empty()) {
      throw std::invalid_argument(
          "action: the built-in loops act under control='builtin'; pass None, or use "
          "control='external'");
    }
    stepper.step();
  }
  observe(observation);
  const std::size_t ran = stepper.completed() - 1;  // the interval just run, 0-based
  info_.time = stepper.time();
  info_.fault = batch_->labels()[ran];
  info_.interval = stepper.completed();
  weigh(before, stepper.state(), stepper.last_inputs(), stepper.time() - start);

  StepOutcome outcome;
  for (std::size_t t = 0; t < kRewardTerms; ++t) {
    const double value = settings_->weights[t] * info_.terms[t];
    outcome.reward += kRewardGains[t] ? value : -value;
  }
  if (stepper.shutdown()) {
    ending_ = Ending::kInterlock;
  } else if (stepper.finished()) {
    ending_ = Ending::kBatchEnd;
  }
  outcome.terminated = ended();
  return outcome;
}

void Episode::weigh(const State& before, const State& after, const ModelInputs& applied,
                    double hours) {
  auto& terms = info_.terms;
  // The loops' set points of the interval just run.
  const auto [ph_setpoint, temperature_setpoint] =
      batch_->stepper().setpoints(batch_->stepper().completed() - 1);
  terms[kPenicillin] = penicillin_mass(after) - penicillin_mass(before);
  terms[kFeed] = applied.F * hours;
  terms[kAeration] = applied.fgg * hours;
  terms[kAgitation] = applied.pww * hours / kWattHoursPerKilowattHour;
  terms[kWater] = applied.tfl != 0 ? applied.Fc * hours : 0.0;
  terms[kDosing] = (applied.Fa + applied.Fb) * hours;
  // The trapezoid of the deviation's ends over the interval.
  terms[kTemperature] = 0.5 * hours *
                        (std::abs(before[kStateTemperature] - temperature_setpoint) +
                         std::abs(after[kStateTemperature] - temperature_setpoint));
  terms[kPh] =
      0.5 * hours * (std::abs(ph_of(before) - ph_setpoint) + std::abs(ph_of(after) - ph_setpoint));
  terms[kShutdown] = batch_->stepper().shutdown() ? 1.0 : 0.0;
}

const std::optional<Shutdown>& Episode::shutdown() const {
  return scenario_batch().stepper().shutdown();
}

void Episode::observe(std::span<double> observation) {
  const EpisodeSettings& s = *settings_;
  const BatchStepper& stepper = batch_->stepper();
  const std::size_t k = stepper.completed();
  // The sample that ends the interval just run, with the inputs and flows applied during it.
  campaign::MeasurementPlan::Row row = batch_->sample(k);
  const campaign::MeasurementPlan::Row applied =
      k == 0 ? campaign::MeasurementPlan::Row{} : batch_->sample(k - 1);
  for (std::size_t c : kAppliedColumns) row[c] = applied[c];
  const auto setpoints = stepper.setpoints(std::min(k, stepper.intervals() - 1));

  const double now = row[kTimeColumn];
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.observed.size(); ++i) {
    const std::size_t entry = s.observed[i];
    const double value = entry < kResultColumns ? row[entry] : setpoints[entry - kResultColumns];
    if (!std::isnan(value)) {
      held_[i] = value;
      held_since_[i] = now;
    }
    observation[out++] = s.scale_observations
                             ? scaled(held_[i], observation_range(entry, batch_time_, s.capacity))
                             : held_[i];
    if (s.assayed[i]) {
      const double age = now - held_since_[i];
      observation[out++] =
          s.scale_observations ? scaled(age, ColumnRange{0.0, batch_time_}) : age;
    }
  }
}

}  // namespace kelvora::python
