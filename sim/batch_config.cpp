#include "sim/batch_config.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "runtime/number_text.h"
#include "runtime/run_error.h"
#include "sim/disturbances.h"
#include "sim/interval_limit.h"
#include "sim/prbs.h"

namespace kelvora {
namespace {

enum Input : std::size_t {
  kY0 = 0,
  kInputs1,
  kStep2,
  kTt,
  kTempcont,
  kPhcont,
  kFaultinfo,
  // Inputs 7 and 8 (0-based) belong to the console's driver.
  kType = 9,
  kProf
};

const Value& read(const std::vector<Value>& inputs, std::size_t k, const char* name) {
  if (k >= inputs.size() || inputs[k].is_absent()) undefined_variable(name);
  return inputs[k];
}

void refuse_text(const Value& v, const char* name) {
  if (v.is_text()) {
    error("\"" + std::string(name) + "\" must hold numbers, but it is a " +
          std::to_string(v.rows()) + "-by-" + std::to_string(v.cols()) + " text.");
  }
}

// The elements of a numeric group that must hold exactly `count` numbers (a state, or the
// nominal inputs that the excitation pairs element by element with its amplitudes).
std::vector<double> group(const std::vector<Value>& inputs, std::size_t k, const char* name,
                          std::size_t count) {
  const Value& v = read(inputs, k, name);
  refuse_text(v, name);
  if (v.numel() != count) {
    error("\"" + std::string(name) + "\" must hold " + std::to_string(count) +
          " numbers, but it is a " + std::to_string(v.rows()) + "-by-" + std::to_string(v.cols()) +
          " matrix.");
  }
  return v.elements();
}

// The first `read_count` elements of a settings group, which the driver reads by position: any
// longer group runs (the rest is never read), so any code's vector may answer any group
// question. A group too short for an element the driver reads is the run-time's index
// error for the first element missing.
std::vector<double> leading(const std::vector<Value>& inputs, std::size_t k, const char* name,
                            std::size_t read_count) {
  const Value& v = read(inputs, k, name);
  refuse_text(v, name);
  const std::size_t held = v.numel();
  if (held < read_count) {
    error("Index exceeds matrix dimensions: element " + std::to_string(held + 1) + " of \"" + name +
          "\", which holds " + std::to_string(held) + (held == 1 ? " number." : " numbers."));
  }
  return {v.elements().begin(), v.elements().begin() + static_cast<long>(read_count)};
}

// The model's state has nine elements: fewer is an index error where the state is read,
// more is no state of this model.
State initial_state(const std::vector<Value>& inputs) {
  const std::vector<double> y0 = leading(inputs, kY0, "Y0", kStateSize);
  const std::size_t held = inputs[kY0].numel();
  if (held > kStateSize) {
    error("\"Y0\" is the initial state of " + std::to_string(kStateSize) +
          " numbers, but it holds " + std::to_string(held) + ".");
  }
  State state;
  std::copy(y0.begin(), y0.end(), state.begin());
  return state;
}

void check_positive_time(double x, const char* meaning) {
  if (!(x > 0) || !std::isfinite(x)) {
    error("The " + std::string(meaning) + " must be a positive number of hours, not " + num2str(x) +
          ".");
  }
}

double positive_time(const std::vector<Value>& inputs, std::size_t k, const char* name,
                     const char* meaning) {
  const double x = read(inputs, k, name).to_scalar(name);
  check_positive_time(x, meaning);
  return x;
}

PhControllerType controller_type(const std::vector<Value>& inputs) {
  // Fewer than 10 inputs, or an empty answer, mean the PID controller.
  if (inputs.size() <= kType || inputs[kType].is_absent() || inputs[kType].is_empty()) {
    return PhControllerType::kPid;
  }
  const Value& type = inputs[kType];
  if (type.all_equal(1)) return PhControllerType::kPid;
  if (type.all_equal(0)) return PhControllerType::kOnOff;
  return PhControllerType::kOther;
}

}  // namespace

void check_simulation_time(double tt) {
  check_positive_time(tt, "simulation time");
}

void check_sampling_time(double step2) {
  check_positive_time(step2, "sampling time");
  if (step2 < kOutputStep) {
    error("The sampling time must be at least 0.01 h, the solver's output step; it is " +
          num2str(step2) + " h.");
  }
}

// The row number is used only by a step or a ramp; any other fault changes nothing.
void check_fault_row(const Fault& fault) {
  if (!fault_acts(fault)) return;
  const double v = fault.varno;
  if (!(v >= 1 && v <= 6) || v != std::floor(v)) {
    error("The fault variable number must be a whole number from 1 to 6, not " + num2str(v) + ".");
  }
}

BatchConfig batch_config(const std::vector<Value>& inputs, bool has_profile_step) {
  BatchConfig config{};
  config.y0 = initial_state(inputs);
  const std::vector<double> nominal = group(inputs, kInputs1, "inputs1", 6);
  std::copy(nominal.begin(), nominal.end(), config.inputs1.begin());

  config.step2 = positive_time(inputs, kStep2, "step2", "sampling time");
  config.tt = positive_time(inputs, kTt, "tt", "simulation time");
  check_sampling_time(config.step2);

  const std::vector<double> t = leading(inputs, kTempcont, "tempcont", 7);
  config.temperature = {t[0], t[1], t[2], t[3], t[4], t[5], t[6]};
  const std::vector<double> p = leading(inputs, kPhcont, "phcont", 8);
  config.ph = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
  const std::vector<double> f = leading(inputs, kFaultinfo, "faultinfo", 7);
  config.fault = {f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
  check_fault_row(config.fault);
  require_holdable_interval_count(config.tt, config.step2);

  config.type = controller_type(inputs);

  config.has_profile_step = has_profile_step;
  if (has_profile_step && inputs.size() > kProf && !inputs[kProf].is_absent()) {
    const std::vector<double> prof = group(inputs, kProf, "prof", 3);
    config.prof = FeedProfile{prof[0], prof[1], prof[2]};
  }
  return config;
}

double excitation_span(const BatchConfig& config) {
  constexpr double kExtraHours = 1;  // the driver asks prbs for tt + 1 h
  const double span = config.tt + kExtraHours;
  if (!config.stretch_excitation || !(config.step2 > 0) || !std::isfinite(config.step2))
    return span;  // prbs reports a bad sampling time itself
  return std::max(span, prbs_shortest_span(config.step2));
}

}  // namespace kelvora
