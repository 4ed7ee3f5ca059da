#include "sim/batch_config.h"

#include <cmath>
#include <string>
#include <vector>

#include "runtime/run_error.h"
#include "sim/interval_limit.h"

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
  kPlotflag,
  kFilen,
  kType,
  kProf
};

const Value& read(const std::vector<Value>& inputs, std::size_t k, const char* name) {
  if (k >= inputs.size() || inputs[k].is_absent()) undefined_variable(name);
  return inputs[k];
}

// The elements of a numeric group that must hold `count` numbers.
std::vector<double> group(const std::vector<Value>& inputs, std::size_t k, const char* name,
                          std::size_t count) {
  const Value& v = read(inputs, k, name);
  if (!v.is_numeric() || v.numel() != count) {
    error("\"" + std::string(name) + "\" must hold " + std::to_string(count) +
          " numbers, but it is a " + std::to_string(v.rows()) + "-by-" + std::to_string(v.cols()) +
          (v.is_text() ? " text." : " matrix."));
  }
  return v.elements();
}

double positive_time(const std::vector<Value>& inputs, std::size_t k, const char* name,
                     const char* meaning) {
  const double x = read(inputs, k, name).to_scalar(name);
  if (!(x > 0) || !std::isfinite(x)) {
    error("The " + std::string(meaning) + " must be a positive number of hours, not " +
          std::to_string(x) + ".");
  }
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

void check_fault_row(const Fault& fault) {
  if (fault.f1 != 1) return;
  const double v = fault.varno;
  if (!(v >= 1 && v <= 6) || v != std::floor(v)) {
    error("The fault variable number must be a whole number from 1 to 6, not " + std::to_string(v) +
          ".");
  }
}

}  // namespace

BatchConfig batch_config(const std::vector<Value>& inputs, bool has_profile_step) {
  BatchConfig config{};
  const std::vector<double> y0 = group(inputs, kY0, "Y0", kStateSize);
  std::copy(y0.begin(), y0.end(), config.y0.begin());
  const std::vector<double> nominal = group(inputs, kInputs1, "inputs1", 6);
  std::copy(nominal.begin(), nominal.end(), config.inputs1.begin());

  config.step2 = positive_time(inputs, kStep2, "step2", "sampling time");
  config.tt = positive_time(inputs, kTt, "tt", "simulation time");
  if (config.step2 < kOutputStep) {
    error("The sampling time must be at least 0.01 h, the solver's output step; it is " +
          std::to_string(config.step2) + " h.");
  }

  const std::vector<double> t = group(inputs, kTempcont, "tempcont", 7);
  config.temperature = {t[0], t[1], t[2], t[3], t[4], t[5], t[6]};
  const std::vector<double> p = group(inputs, kPhcont, "phcont", 8);
  config.ph = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
  const std::vector<double> f = group(inputs, kFaultinfo, "faultinfo", 7);
  config.fault = {f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
  check_fault_row(config.fault);
  require_holdable_interval_count(config.tt, config.step2);

  // Read where they are used, after the batch: a missing one ends the run there, so a
  // missing plot choice still leaves the results file.
  if (inputs.size() > kPlotflag) config.plotflag = inputs[kPlotflag];
  if (inputs.size() > kFilen) config.filen = inputs[kFilen];
  config.type = controller_type(inputs);

  config.has_profile_step = has_profile_step;
  if (has_profile_step && inputs.size() > kProf && !inputs[kProf].is_absent()) {
    const std::vector<double> prof = group(inputs, kProf, "prof", 3);
    config.prof = FeedProfile{prof[0], prof[1], prof[2]};
  }
  return config;
}

}  // namespace kelvora
