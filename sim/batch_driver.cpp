#include "sim/batch_driver.h"

#include <cmath>

#include "present/result_plots.h"
#include "present/results_file.h"
#include "runtime/range.h"
#include "runtime/run_error.h"
#include "sim/disturbances.h"
#include "sim/feed_profile.h"
#include "sim/model_integrator.h"
#include "sim/ph_controller.h"
#include "sim/prbs.h"
#include "sim/temperature_controller.h"

namespace kelvora {
namespace {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52, added to every result entry
constexpr double kFeedGuard = 0.3;              // g/L: no feed at or above this substrate level
constexpr double kInitialSubs = 0.31;           // so the first interval is never fed
constexpr double kAcidBaseConcentration = 3;    // `cb`
constexpr double kInitialBaseFlow = 0.0001;
constexpr double kInitialAcidFlow = 0.00001;
constexpr double kHeatingBand = 1;     // K below the set point that switches to heating
constexpr double kPrbsExtraHours = 1;  // prbs is asked for tt + 1 h
constexpr const char* kProgressMessage = "New batch in progress ...";

// Rows of the excitation matrix.
enum InputRow : std::size_t {
  kAeration,
  kPower,
  kFeed,
  kFeedTemperature,
  kPhSetPoint,
  kTempSetPoint
};

// The input series of the batch, N samples each.
struct InputSeries {
  std::vector<double> fg2, pw2, Fs2, Tf2, phsp, Tsp;
};

// What the driver records sample by sample (element i - 1 written in sample i).
struct Records {
  explicit Records(std::size_t n) {
    for (auto* v : {&Fd, &phc, &Er, &xtc, &err, &flb, &fla, &flh, &flc}) v->reserve(n);
    X.reserve(n + 1);
    X1.reserve(n + 1);
  }
  std::vector<double> Fd, phc, Er, xtc, err, flb, fla, flh, flc;
  std::vector<State> X;    // the initial state, then the state after every interval
  std::vector<double> X1;  // 0, then the last output time of every interval
  bool ph_flows_recorded = true;
};

double ph_of(double hydrogen_ions) {
  return -std::log(hydrogen_ions) / std::log(10.0);
}

InputSeries input_series(const BatchConfig& config, std::size_t N, std::span<const double> t,
                         NormalGenerator& randn) {
  std::vector<std::vector<double>> z =
      prbs(config.inputs1, config.tt + kPrbsExtraHours, config.step2, randn);
  for (auto& row : z) row.resize(N);
  if (fault_acts(config.fault)) {
    apply_fault(z[static_cast<std::size_t>(config.fault.varno) - 1], config.fault, config.step2);
  }
  InputSeries series{z[kAeration],        z[kPower],      z[kFeed],
                     z[kFeedTemperature], z[kPhSetPoint], z[kTempSetPoint]};
  if (config.has_profile_step) {
    if (!config.prof) undefined_variable("prof");
    series.Fs2 = shape_feed(z[kFeed], config.inputs1[kFeed], *config.prof, t.first(N));
  }
  return series;
}

// The batch's carried values: the flows, modes and flags that change from sample to sample.
struct Carried {
  State Y0;
  double subs = kInitialSubs;
  double cab = 0;
  double Fb = kInitialBaseFlow;
  double Fa = kInitialAcidFlow;
  double Fc = kEps;
  double b = 0;
  double d1 = 0;
  double tfl = 0;
};

class Batch {
 public:
  Batch(const BatchConfig& config, ProgressBar& progress, double handle)
      : config_(config), progress_(progress), handle_(handle) {}

  void run(const InputSeries& in, std::span<const double> t, std::size_t N, Records& rec,
           Carried& s);

 private:
  void switch_ph(std::size_t i, double error4, Records& rec, Carried& s) const;
  void switch_temperature(double error2, Records& rec, Carried& s) const;
  void run_controllers(std::size_t i, Records& rec, Carried& s) const;

  const BatchConfig& config_;
  ProgressBar& progress_;
  double handle_;
  ModelIntegrator integrator_;
};

void Batch::switch_ph(std::size_t i, double error4, Records& rec, Carried& s) const {
  const bool on = config_.ph.phflag == 1;
  if (on && config_.type == PhControllerType::kOnOff) {
    s.cab = kAcidBaseConcentration;
    const PhOnOff action = ph_on_off(error4, config_.ph.a_gap);
    s.d1 = action.d1;
    s.Fb = action.Fb;
    s.Fa = action.Fa;
  } else if (on && config_.type == PhControllerType::kPid) {
    s.d1 = 1;
    if (i == 1) s.Fb = s.Fa = 0;
  } else if (!on) {
    s.cab = 0;
    rec.flb.push_back(0);
    rec.fla.push_back(0);
    return;
  } else {
    rec.ph_flows_recorded = false;  // an unknown controller type records no flows
    return;
  }
  rec.flb.push_back(s.Fb);
  rec.fla.push_back(s.Fa);
}

void Batch::switch_temperature(double error2, Records& rec, Carried& s) const {
  if (config_.temperature.tempflag == 0) {
    s.tfl = 0;
    rec.flh.push_back(0);
    rec.flc.push_back(0);
    return;
  }
  s.tfl = 1;
  s.b = error2 >= kHeatingBand ? 1 : 0;
  rec.flh.push_back(s.b == 1 ? s.Fc : 0);
  rec.flc.push_back(s.b == 1 ? 0 : s.Fc);
}

void Batch::run_controllers(std::size_t i, Records& rec, Carried& s) const {
  const double q = static_cast<double>(i);
  if (s.tfl != 0) {
    const TemperatureLoop& tc = config_.temperature;
    const std::array<double, 9> inpt = {q,      rec.err.back(), tc.Kcc,  tc.ti_c, tc.td_c,
                                        tc.Kch, tc.ti_h,        tc.td_h, s.b};
    const std::optional<double> Fc = tempcont4(inpt, rec.err, rec.xtc, rec.flh, rec.flc);
    if (!Fc) undefined_variable("Fc");
    s.Fc = *Fc;
  }
  if (config_.type == PhControllerType::kPid) {
    const PhLoop& pc = config_.ph;
    const std::array<double, 8> inpph = {q,       rec.Er.back(), pc.Kca,  pc.ti_a,
                                         pc.td_a, pc.Kcb,        pc.ti_b, pc.td_b};
    const PhFlows flows = phcontv3(inpph, rec.Er, rec.phc, rec.flb, rec.fla, pc.a_gap);
    s.Fb = flows.Fb;
    s.Fa = flows.Fa;
  }
}

void Batch::run(const InputSeries& in, std::span<const double> t, std::size_t N, Records& rec,
                Carried& s) {
  for (std::size_t i = 1; i <= N; ++i) {
    const std::size_t k = i - 1;
    const double F = s.subs >= kFeedGuard ? 0 : in.Fs2[k];
    rec.Fd.push_back(F);

    rec.phc.push_back(ph_of(s.Y0[6]));
    rec.Er.push_back(in.phsp[k] - rec.phc.back());
    switch_ph(i, rec.Er.back(), rec, s);

    rec.xtc.push_back(s.Y0[7]);
    rec.err.push_back(in.Tsp[k] - rec.xtc.back());
    switch_temperature(rec.err.back(), rec, s);

    const ModelInputs inp1{.a = rec.X.front()[1],
                           .F = F,
                           .fgg = in.fg2[k],
                           .pww = in.pw2[k],
                           .Tf = in.Tf2[k],
                           .Fc = s.Fc,
                           .b = s.b,
                           .Fb = s.Fb,
                           .Fa = s.Fa,
                           .cab = s.cab,
                           .cb = kAcidBaseConcentration,
                           .step1 = kOutputStep,
                           .d1 = s.d1,
                           .tfl = s.tfl};
    const ModelIntegrator::Interval end =
        integrator_.integrate(s.Y0, inp1, t[k], t[k + 1], kOutputStep);
    s.Y0 = end.state;
    rec.X.push_back(end.state);
    rec.X1.push_back(end.time);
    s.subs = s.Y0[0];

    run_controllers(i, rec, s);
    progress_.update(handle_, static_cast<double>(i) * config_.step2 / config_.tt);
  }
}

// Column-major N-by-18 result from the records, with noise, unit conversions and 2^-52.
BatchResult assemble(const InputSeries& in, Records& rec, std::size_t N, double a,
                     NormalGenerator& randn) {
  std::vector<std::vector<double>> states(kStateSize, std::vector<double>(N));
  for (std::size_t r = 0; r < N; ++r) {
    for (std::size_t c = 0; c < kStateSize; ++c) states[c][r] = rec.X[r][c];
    states[6][r] = ph_of(states[6][r]);
    states[8][r] = states[8][r] / 1000;
  }
  add_measurement_noise(states[1], states[5], a, randn);
  if (!rec.ph_flows_recorded) undefined_variable("fla");

  const std::vector<double> time(rec.X1.begin(), rec.X1.begin() + static_cast<long>(N));
  std::vector<const std::vector<double>*> columns = {&time, &in.fg2, &in.pw2, &rec.Fd, &in.Tf2};
  for (const auto& state : states) columns.push_back(&state);
  for (const auto* flows : {&rec.fla, &rec.flb, &rec.flc, &rec.flh}) columns.push_back(flows);

  BatchResult result{N, {}};
  result.data.reserve(N * kResultColumns);
  for (const std::vector<double>* column : columns) {
    for (std::size_t r = 0; r < N; ++r) result.data.push_back((*column)[r] + kEps);
  }
  return result;
}

}  // namespace

BatchResult run_batch(const BatchConfig& config, NormalGenerator& randn, ProgressBar& progress,
                      double& progress_handle) {
  const std::vector<double> t = colon_range(0, config.step2, config.tt);
  const std::size_t N = whole_steps(config.tt, config.step2);

  Carried s;
  s.Y0 = config.y0;
  s.Y0[6] = std::pow(10.0, -s.Y0[6]);
  const InputSeries in = input_series(config, N, t, randn);

  Records rec(N);
  rec.X.push_back(s.Y0);
  rec.X1.push_back(0);
  if (config.type == PhControllerType::kPid) s.cab = kAcidBaseConcentration;
  s.b = !in.Tsp.empty() && s.Y0[7] < in.Tsp[0] - kHeatingBand ? 1 : 0;

  progress_handle = progress.open(kProgressMessage);
  Batch batch(config, progress, progress_handle);
  batch.run(in, t, N, rec, s);
  return assemble(in, rec, N, rec.X.front()[1], randn);
}

Value kelvoramain(BatchServices& services, const BatchConfig& config) {
  double handle = 0;
  ProgressBar& progress = services.graphics.progress();
  const BatchResult result = run_batch(config, services.randn, progress, handle);
  progress.close(handle);
  const Value C = result.matrix();
  if (config.filen.is_absent()) undefined_variable("filen");
  if (config.filen.is_true()) dlmwrite(config.filen, C, Value::text("\\t"));
  if (config.plotflag.is_absent()) undefined_variable("plotflag");
  plotvat(services.graphics, config.plotflag, C);
  return C;
}

}  // namespace kelvora
