#pragma once
// The typed configuration of one batch, converted once from the driver's dynamic inputs.
//
// The conversion refuses values the batch cannot use, before any work and with a clear
// message: a simulation or sampling time that is not one positive number, a sampling time
// under the solver's output step of 0.01 h, more sampling intervals than the machine's memory
// can hold (interval_limit.h), text where numbers are needed, a state that is not nine
// numbers, nominal inputs that are not six, and a step or ramp fault on a variable number
// that is not a whole number from 1 to 6. The settings groups (`tempcont`, `phcont`,
// `faultinfo`) are read by position, so any group holding at least the elements the driver
// reads runs; a shorter one ends the run with the index error of the first element missing.
// What the driver does with other odd but usable values (an unknown pH controller type,
// say) stays the driver's behaviour.
//
// Example:
//   BatchConfig config = batch_config(driver_inputs, true);  // the console's 11 inputs
//   config.step2;                // 0.2 h; config.y0[6] is still the pH, 5
//   check_sampling_time(0.005);  // RunError: "The sampling time must be at least 0.01 h, the
//                                // solver's output step; it is 0.005 h."

#include <array>
#include <optional>

#include "runtime/value.h"
#include "sim/fermentation_model.h"
#include "sim/plant_limits.h"

namespace kelvora {

// Output step of the solver inside each sampling interval (h).
inline constexpr double kOutputStep = 0.01;

struct TemperatureLoop {
  double tempflag;  // 0 open loop, anything else closed loop
  double Kcc, ti_c, td_c;
  double Kch, ti_h, td_h;
};

struct PhLoop {
  double phflag;  // 1 closed loop, anything else open loop
  double Kca, ti_a, td_a;
  double Kcb, ti_b, td_b;
  double a_gap;
};

struct Fault {
  double f1;     // 1 imposes the fault
  double varno;  // row of the input series that receives it (1 to 6)
  double ftype;  // 1 step, 0 ramp, anything else no change
  double mag_step;
  double mag_ramp;
  double start;  // introduction time, h
  double end;    // termination time, h
};

// `prof`: switch, shape weight (1 ramp, 0 exponential) and constant.
struct FeedProfile {
  double j2;
  double g1;
  double cf1;
};

// How the pH controller type was given: 0 on-off, 1 PID, or something else.
enum class PhControllerType { kOnOff, kPid, kOther };

// The six excited inputs, in the order of `inputs1` and of the excitation's rows.
enum ExcitedInput : std::size_t {
  kAerationInput,
  kAgitatorPowerInput,
  kFeedRateInput,
  kFeedTemperatureInput,
  kPhSetpointInput,
  kTemperatureSetpointInput,
};

struct BatchConfig {
  State y0;  // element 7 (index 6) still a pH value here
  std::array<double, 6> inputs1;  // nominal values, by ExcitedInput
  double step2;
  double tt;
  TemperatureLoop temperature;
  PhLoop ph;
  Fault fault;
  PhControllerType type;
  // The current build's profile; nothing for the earlier build. An absent `prof` input is
  // kept as "missing" and reported when the feed-profile step reads it.
  bool has_profile_step;
  std::optional<FeedProfile> prof;
  // Capacities and interlocks; both off for the console programs, whose laws and numbers
  // are their own.
  PlantLimits plant{};
  // A batch too short for the excitation's smoothing filter gets the excitation of the
  // shortest batch the filter accepts, cut to its own length (the scripted side). Off, such
  // a batch is refused (the console programs' rule).
  bool stretch_excitation = false;
};

// Hours of excitation a batch asks `prbs` for: its length plus one hour, or for a stretched
// excitation at least `prbs_shortest_span`. A batch the filter accepts as it is asks for the
// same hours either way, so its numbers do not depend on the setting.
double excitation_span(const BatchConfig& config);

// The rules every batch configuration meets, however it was made (the console's inputs or
// a configuration file). Each raises a RunError whose message names the bad value: a
// simulation time that is not a positive finite number of hours; a sampling time that is
// not one, or is under the solver's output step; a fault switched on for a variable number
// that is not a whole number from 1 to 6.
void check_simulation_time(double tt);
void check_sampling_time(double step2);
void check_fault_row(const Fault& fault);

// Converts the driver's inputs (11 for the current build, 10 for the earlier one; absent
// where not supplied) into a configuration. `has_profile_step` is false for the earlier build.
// Inputs 8 and 9 (1-based) are the console's own, read by its driver (app/batch_driver.h);
// the batch does not read them.
BatchConfig batch_config(const std::vector<Value>& inputs, bool has_profile_step);

}  // namespace kelvora
