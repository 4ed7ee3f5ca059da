#include "sim/batch_stepper.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>

#include "runtime/number_text.h"
#include "runtime/range.h"
#include "runtime/run_error.h"
#include "sim/feed_profile.h"
#include "sim/ph_controller.h"
#include "sim/prbs.h"
#include "sim/temperature_controller.h"

namespace kelvora {
namespace {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52, added to every result entry
constexpr double kFeedGuard = 0.3;              // g/L: no feed at or above this substrate level
constexpr double kInitialSubs = 0.31;           // so the first interval is never fed
constexpr double kAcidBaseConcentration = 3;    // `cb`
constexpr double kInitialBaseFlow = 0.0001;     // L/h
constexpr double kInitialAcidFlow = 0.00001;    // L/h
// The water flow of an idle loop: next to nothing, yet positive, since the model's heat
// exchange divides by a power of the flow.
constexpr double kIdleWaterFlow = kEps;
constexpr double kHeatingBand = 1;  // K below the set point that switches to heating
constexpr double kCalPerKcal = 1000;

// State indices (element k + 1 of `y`).
enum StateIndex : std::size_t {
  kDissolvedOxygen = 1,
  kCarbonDioxide = 5,
  kHydrogenIons = 6,
  kTemperature = 7,
  kHeat = 8
};

double ph_of(double hydrogen_ions) {
  return -std::log(hydrogen_ions) / std::log(10.0);
}

// Refuses an action value that is not a finite number in [low, high], naming it.
void check_action(const std::optional<double>& value, const char* name, double low, double high,
                  const char* rule) {
  if (!value || (std::isfinite(*value) && *value >= low && *value <= high)) return;
  throw std::invalid_argument(std::string("the action ") + name + " = " + num2str(*value) +
                              " is refused: " + rule);
}

// Refuses a set point outside the safe range of the interlock named `name`: holding the
// broth there is ordering the trip.
void check_setpoint_in_range(const std::optional<double>& value, std::string_view name) {
  if (!value) return;
  for (const Interlock& limit : interlocks()) {
    if (limit.name != name || (*value >= limit.low && *value <= limit.high)) continue;
    throw std::invalid_argument("the " + std::string(name) + " set point " + num2str(*value) +
                                " " + std::string(limit.unit) + " is refused: it must lie in the " +
                                std::string(name) + " interlock's safe range, " +
                                num2str(limit.low) + " to " + num2str(limit.high) + " " +
                                std::string(limit.unit));
  }
}

// Without capacities, any finite flow or power of at least 0 and any finite water flow; with
// them, the bounds of `action_bounds`.
void check_actions(const IntervalActions& a, const PlantLimits& plant) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::array<const std::optional<double>*, kActionCount> values = {
      &a.feed_rate, &a.aeration, &a.agitator_power, &a.water_flow, &a.acid_flow, &a.base_flow};
  const std::array<ActionBound, kActionCount> bounds = action_bounds(plant.capacity);
  for (std::size_t n = 0; n < kActionCount; ++n) {
    const ActionBound& b = bounds[n];
    const std::string name(b.name);
    if (plant.capacities) {
      const std::string rule = "it must be a finite number from " + num2str(b.low) + " to " +
                               num2str(b.high) + " " + std::string(b.unit) +
                               ", within the plant's capacities";
      check_action(*values[n], name.c_str(), b.low, b.high, rule.c_str());
    } else if (b.low < 0) {
      check_action(*values[n], name.c_str(), -kInf, kInf, "it must be a finite number");
    } else {
      check_action(*values[n], name.c_str(), 0, kInf,
                   "a flow or power must be a finite number of at least 0");
    }
  }
}

// Shortens every record to its first `n` entries (records that never grew stay as they are).
void truncate(BatchRecords& r, std::size_t n) {
  for (auto* v : {&r.fg2, &r.pw2, &r.Fd, &r.Tf2, &r.phc, &r.Er, &r.xtc, &r.err, &r.fla, &r.flb,
                  &r.flc, &r.flh}) {
    if (v->size() > n) v->resize(n);
  }
  r.X.resize(n + 1);
  r.X1.resize(n + 1);
}

}  // namespace

std::array<double, kResultColumns> sample_row(const BatchRecords& records,
                                              const MeasurementNoiseDraws& noise, std::size_t k) {
  const double a = records.X.front()[kDissolvedOxygen];
  // The end of the last interval is no sample of the batch: no noise was drawn for it.
  const bool drawn = k < noise.oxygen.size();
  State y = records.X[k];
  y[kHydrogenIons] = ph_of(y[kHydrogenIons]);
  y[kHeat] = y[kHeat] / kCalPerKcal;
  y[kDissolvedOxygen] =
      noisy_dissolved_oxygen_percent(y[kDissolvedOxygen], drawn ? noise.oxygen[k] : 0.0, a);
  y[kCarbonDioxide] =
      noisy_carbon_dioxide(y[kCarbonDioxide], drawn ? noise.carbon_dioxide[k] : 0.0);

  constexpr double kNotApplied = std::numeric_limits<double>::quiet_NaN();
  const auto applied = [&](const std::vector<double>& record) {
    return k < record.size() ? record[k] : kNotApplied;
  };
  std::array<double, kResultColumns> row = {records.X1[k], applied(records.fg2),
                                            applied(records.pw2), applied(records.Fd),
                                            applied(records.Tf2)};
  std::copy(y.begin(), y.end(), row.begin() + 5);
  row[14] = applied(records.fla);
  row[15] = applied(records.flb);
  row[16] = applied(records.flc);
  row[17] = applied(records.flh);
  return row;
}

std::array<double, kResultColumns> result_row(const BatchRecords& records,
                                              const MeasurementNoiseDraws& noise, std::size_t k) {
  if (!records.ph_flows_recorded) undefined_variable("fla");
  std::array<double, kResultColumns> row = sample_row(records, noise, k);
  for (double& x : row) x = x + kEps;
  return row;
}

BatchResult batch_result(const BatchRecords& records, const MeasurementNoiseDraws& noise,
                         std::size_t rows, const SolverStatistics& solver) {
  BatchResult result{rows, std::vector<double>(rows * kResultColumns), solver};
  for (std::size_t k = 0; k < rows; ++k) {
    const std::array<double, kResultColumns> row = result_row(records, noise, k);
    for (std::size_t c = 0; c < kResultColumns; ++c) result.data[c * rows + k] = row[c];
  }
  return result;
}

double BatchStepper::row_time(std::size_t k) const {
  const double t = k == 0 ? 0 : last_output_time(t_[k - 1], t_[k], kOutputStep);
  return t + kEps;
}

BatchStepper::BatchStepper(const BatchConfig& config, NormalGenerator& randn, PlantFaults* faults)
    : config_(config),
      N_(whole_steps(config.tt, config.step2)),
      t_(colon_range(0, config.step2, config.tt)),
      faults_(faults) {
  State y0 = config.y0;
  y0[kHydrogenIons] = std::pow(10.0, -y0[kHydrogenIons]);
  series_ = input_series(config, N_, t_, randn, faults);
  noise_ = draw_measurement_noise(N_, randn);

  for (auto* v :
       {&records_.fg2, &records_.pw2, &records_.Fd, &records_.Tf2, &records_.phc, &records_.Er,
        &records_.xtc, &records_.err, &records_.fla, &records_.flb, &records_.flc, &records_.flh}) {
    v->reserve(N_);
  }
  records_.X.reserve(N_ + 1);
  records_.X1.reserve(N_ + 1);
  records_.X.push_back(y0);
  records_.X1.push_back(0);

  const bool heating = !series_.Tsp.empty() && y0[kTemperature] < series_.Tsp[0] - kHeatingBand;
  carried_ = Carried{.subs = kInitialSubs,
                     .cab = config.type == PhControllerType::kPid ? kAcidBaseConcentration : 0,
                     .Fb = kInitialBaseFlow,
                     .Fa = kInitialAcidFlow,
                     .Fc = kIdleWaterFlow,
                     .b = heating ? 1.0 : 0.0,
                     .d1 = 0};
}

BatchStepper::InputSeries BatchStepper::input_series(const BatchConfig& config, std::size_t N,
                                                     const std::vector<double>& t,
                                                     NormalGenerator& randn, PlantFaults* faults) {
  std::vector<std::vector<double>> z =
      prbs(config.inputs1, excitation_span(config), config.step2, randn);
  for (auto& row : z) row.resize(N);
  if (fault_acts(config.fault)) {
    apply_fault(z[static_cast<std::size_t>(config.fault.varno) - 1], config.fault, config.step2);
  }
  if (faults) faults->input_series(z);
  InputSeries series{z[kAerationInput],   z[kAgitatorPowerInput],
                     z[kFeedRateInput],   z[kFeedTemperatureInput],
                     z[kPhSetpointInput], z[kTemperatureSetpointInput]};
  if (config.has_profile_step) {
    if (!config.prof) undefined_variable("prof");
    series.Fs2 = shape_feed(z[kFeedRateInput], config.inputs1[kFeedRateInput], *config.prof,
                            std::span<const double>(t).first(N));
  }
  return series;
}

void BatchStepper::change_setpoints(std::optional<double> ph, std::optional<double> temperature) {
  for (const std::optional<double>& value : {ph, temperature}) {
    if (value && !(std::isfinite(*value) && *value > 0)) {
      throw std::invalid_argument("a set point must be a finite number above 0");
    }
  }
  if (config_.plant.interlocks) {
    check_setpoint_in_range(ph, "ph");
    check_setpoint_in_range(temperature, "temperature");
  }
  for (std::size_t k = completed(); k < N_; ++k) {
    if (ph) series_.phsp[k] = *ph;
    if (temperature) series_.Tsp[k] = *temperature;
  }
}

void BatchStepper::step() {
  step(IntervalActions{});
}

void BatchStepper::check(const IntervalActions& actions) const {
  check_actions(actions, config_.plant);
}

void BatchStepper::step(const IntervalActions& actions) {
  if (shutdown_) {
    throw std::logic_error("the batch was shut down by an interlock: " + shutdown_->message());
  }
  if (finished()) {
    throw std::logic_error("the batch has finished: all " + std::to_string(N_) +
                           " intervals have run");
  }
  check_actions(actions, config_.plant);
  const std::size_t k = completed();
  const std::size_t i = k + 1;  // the sample number the controllers count in
  const Carried before = carried_;
  const bool ph_flows_recorded = records_.ph_flows_recorded;
  const ModelInputs last_inputs = last_inputs_;
  try {
    AppliedInputs chosen = loop_inputs(i, measure(k, state()));
    take_actions(actions, chosen);
    saturate(chosen);
    const AppliedInputs applied = apply_inputs(chosen);
    last_inputs_ = model_inputs(applied);
    if (faults_) faults_->reach_plant(k, last_inputs_);
    saturate(last_inputs_);
    const ModelIntegrator::Interval end =
        integrator_.integrate(state(), last_inputs_, t_[k], t_[k + 1], kOutputStep,
                              faults_ ? faults_->parameters(k) : kStandardModelParameters);
    records_.X.push_back(end.state);
    records_.X1.push_back(end.time);
    carried_.subs = end.state[0];
    run_controllers(i, applied);
    check_interlocks();
  } catch (...) {
    // A failed interval leaves the batch as it was before it, every record whole.
    carried_ = before;
    records_.ph_flows_recorded = ph_flows_recorded;
    last_inputs_ = last_inputs;
    truncate(records_, k);
    shutdown_.reset();
    throw;
  }
}

// Where pH and temperature are measured: the values the switching logic and the controllers
// read. A sensor fault acts here, and so reaches the loop that reads the sensor.
BatchStepper::Measurements BatchStepper::measure(std::size_t k, const State& y) const {
  Measurements m{.ph = ph_of(y[kHydrogenIons]), .temperature = y[kTemperature]};
  if (faults_) faults_->measure(k, m.ph, m.temperature);
  return m;
}

// The built-in choice of the interval's inputs: the excited series, the feed guard, and the
// local pH and temperature switching on the measured values, recorded as the controllers'
// histories.
BatchStepper::AppliedInputs BatchStepper::loop_inputs(std::size_t i, const Measurements& measured) {
  const std::size_t k = i - 1;
  AppliedInputs in{};
  in.F = carried_.subs >= kFeedGuard ? 0 : series_.Fs2[k];
  in.fgg = series_.fg2[k];
  in.pww = series_.pw2[k];
  in.Tf = series_.Tf2[k];

  records_.phc.push_back(measured.ph);
  records_.Er.push_back(series_.phsp[k] - measured.ph);
  switch_ph(i, records_.Er.back(), in);

  records_.xtc.push_back(measured.temperature);
  records_.err.push_back(series_.Tsp[k] - measured.temperature);
  switch_temperature(records_.err.back(), in);
  return in;
}

void BatchStepper::switch_ph(std::size_t i, double error4, AppliedInputs& in) {
  const bool on = config_.ph.phflag == 1;
  in.dosing_record = DosingRecord::kApplied;
  if (on && config_.type == PhControllerType::kOnOff) {
    carried_.cab = kAcidBaseConcentration;
    const PhOnOff action = ph_on_off(error4, config_.ph.a_gap);
    carried_.d1 = action.d1;
    carried_.Fb = action.Fb;
    carried_.Fa = action.Fa;
  } else if (on && config_.type == PhControllerType::kPid) {
    carried_.d1 = 1;
    if (i == 1) carried_.Fb = carried_.Fa = 0;
  } else if (!on) {
    carried_.cab = 0;  // the flows and `d1` keep their values but dose nothing
    in.dosing_record = DosingRecord::kZero;
  } else {
    in.dosing_record = DosingRecord::kNone;  // neither branch runs for an unknown type
  }
  in.Fb = carried_.Fb;
  in.Fa = carried_.Fa;
  in.d1 = carried_.d1;
  in.cab = carried_.cab;
}

void BatchStepper::switch_temperature(double error2, AppliedInputs& in) {
  if (config_.temperature.tempflag == 0) {
    in.tfl = 0;  // `b` keeps its value
  } else {
    in.tfl = 1;
    carried_.b = error2 >= kHeatingBand ? 1 : 0;
  }
  in.b = carried_.b;
  in.Fc = carried_.Fc;
}

void BatchStepper::take_actions(const IntervalActions& actions, AppliedInputs& in) {
  if (actions.feed_rate) in.F = *actions.feed_rate;
  if (actions.aeration) in.fgg = *actions.aeration;
  if (actions.agitator_power) in.pww = *actions.agitator_power;
  if (actions.water_flow) {
    const double w = *actions.water_flow;
    in.b = w < 0 ? 1 : 0;
    in.Fc = w != 0 ? std::abs(w) : kIdleWaterFlow;
    in.tfl = w != 0 ? 1 : 0;
  }
  if (actions.acid_flow || actions.base_flow) {
    in.Fa = actions.acid_flow.value_or(0);
    in.Fb = actions.base_flow.value_or(0);
    in.d1 = 1;
    in.cab = kAcidBaseConcentration;
    if (in.dosing_record == DosingRecord::kZero) in.dosing_record = DosingRecord::kApplied;
  }
}

// With capacities on, every input the plant receives is held within what its actuator can
// deliver, from 0 to its capacity (an excited aeration driven below 0 is no air at all): the
// excited series, the loops' flows (the water flow at the capacity of the mode in use) and, after
// the actuator faults, what reaches the vessel. The loops read the records, which hold the
// saturated flows: their velocity-form laws go on from the flow they applied, never from a flow
// past the capacity (anti-windup).
template <class Inputs>
void saturate_inputs(Inputs& in, const ActuatorCapacities& c) {
  in.F = std::clamp(in.F, 0.0, c.feed_rate);
  in.fgg = std::clamp(in.fgg, 0.0, c.aeration);
  in.pww = std::clamp(in.pww, 0.0, c.agitator_power);
  in.Fc = std::min(in.Fc, in.b == 1 ? c.hot_water_flow : c.cold_water_flow);
  in.Fb = std::clamp(in.Fb, 0.0, c.base_flow);
  in.Fa = std::clamp(in.Fa, 0.0, c.acid_flow);
}

void BatchStepper::saturate(AppliedInputs& in) const {
  if (config_.plant.capacities) saturate_inputs(in, config_.plant.capacity);
}

void BatchStepper::saturate(ModelInputs& in) const {
  if (config_.plant.capacities) saturate_inputs(in, config_.plant.capacity);
}

// After an interval but the last: a state out of its safe range shuts the batch down. The
// trip's sample repeats the inputs and flows of the interval that led to it, so the batch's
// last row shows the state that crossed with what the plant was doing when it did.
void BatchStepper::check_interlocks() {
  if (!config_.plant.interlocks || completed() == N_) return;
  shutdown_ = tripped_interlock(state(), time());
  if (!shutdown_) return;
  for (auto* v : {&records_.fg2, &records_.pw2, &records_.Fd, &records_.Tf2, &records_.fla,
                  &records_.flb, &records_.flc, &records_.flh}) {
    if (!v->empty()) v->push_back(v->back());
  }
}

// Where the interval's inputs are recorded: the values the loops and any external actions
// chose, which is what the process receives unless an actuator fault (`reach_plant`) changes
// it on the way to the vessel.
BatchStepper::AppliedInputs BatchStepper::apply_inputs(const AppliedInputs& in) {
  records_.Fd.push_back(in.F);
  records_.fg2.push_back(in.fgg);
  records_.pw2.push_back(in.pww);
  records_.Tf2.push_back(in.Tf);

  const bool flowing = in.tfl != 0;
  records_.flh.push_back(flowing && in.b == 1 ? in.Fc : 0);
  records_.flc.push_back(flowing && in.b != 1 ? in.Fc : 0);

  switch (in.dosing_record) {
    case DosingRecord::kApplied:
      records_.flb.push_back(in.Fb);
      records_.fla.push_back(in.Fa);
      break;
    case DosingRecord::kZero:
      records_.flb.push_back(0);
      records_.fla.push_back(0);
      break;
    case DosingRecord::kNone:
      records_.ph_flows_recorded = false;
      break;
  }
  return in;
}

// Where the model's inputs for the interval are formed.
ModelInputs BatchStepper::model_inputs(const AppliedInputs& in) const {
  return ModelInputs{.a = records_.X.front()[kDissolvedOxygen],
                     .F = in.F,
                     .fgg = in.fgg,
                     .pww = in.pww,
                     .Tf = in.Tf,
                     .Fc = in.Fc,
                     .b = in.b,
                     .Fb = in.Fb,
                     .Fa = in.Fa,
                     .cab = in.cab,
                     .cb = kAcidBaseConcentration,
                     .step1 = kOutputStep,
                     .d1 = in.d1,
                     .tfl = in.tfl};
}

// The controllers after interval i: their flows act in interval i + 1. The temperature law
// runs while its loop is closed, the pH law whenever the controller type is PID (even with
// the pH loop off, whose flows then dose nothing).
void BatchStepper::run_controllers(std::size_t i, const AppliedInputs& in) {
  const double q = static_cast<double>(i);
  if (config_.temperature.tempflag != 0) {
    const TemperatureLoop& tc = config_.temperature;
    const std::array<double, 9> inpt = {
        q, records_.err.back(), tc.Kcc, tc.ti_c, tc.td_c, tc.Kch, tc.ti_h, tc.td_h, in.b};
    const std::optional<double> Fc =
        tempcont4(inpt, records_.err, records_.xtc, records_.flh, records_.flc);
    if (!Fc) undefined_variable("Fc");
    carried_.Fc = *Fc;
  }
  if (config_.type == PhControllerType::kPid) {
    const PhLoop& pc = config_.ph;
    const std::array<double, 8> inpph = {
        q, records_.Er.back(), pc.Kca, pc.ti_a, pc.td_a, pc.Kcb, pc.ti_b, pc.td_b};
    const PhFlows flows = phcontv3(
        inpph, records_.Er, records_.phc, records_.flb, records_.fla, pc.a_gap,
        config_.plant.capacities
            ? PhFlowLimits{config_.plant.capacity.base_flow, config_.plant.capacity.acid_flow}
            : kPhLawLimits);
    carried_.Fb = flows.Fb;
    carried_.Fa = flows.Fa;
  }
}

std::array<double, kResultColumns> BatchStepper::sample(std::size_t k) const {
  if (k >= rows()) {
    throw std::out_of_range("sample " + std::to_string(k) +
                            " is not recorded yet: " + std::to_string(completed()) + " of " +
                            std::to_string(N_) + " intervals have run");
  }
  return result_row(records_, noise_, k);
}

BatchResult BatchStepper::result() const {
  if (!finished()) {
    throw std::logic_error("the batch has not finished: " + std::to_string(completed()) + " of " +
                           std::to_string(N_) + " intervals have run");
  }
  return batch_result(records_, noise_, rows(), solver_statistics());
}

SolverStatistics BatchStepper::solver_statistics() const {
  return {.steps = integrator_.steps(),
          .model_calls = integrator_.rhs_evaluations(),
          .jacobians = integrator_.jacobian_evaluations()};
}

}  // namespace kelvora
