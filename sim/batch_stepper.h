#pragma once
// One batch, stepped: the sampling loop of the batch driver as an object that advances one
// sampling interval per call, so the console driver, campaigns and interactive agents all run
// the same batch.
//
// The constructor does everything that comes before the loop: the sampling instants, the
// excited input series (`prbs`), the fault on one series, the feed profile, and the draws of
// the measurement noise. Every random number of a batch is so drawn before its first interval,
// in the console order (all excitation draws, then the oxygen noise, then the carbon-dioxide
// noise), and how the batch is stepped changes no number. Each `step` runs one interval: the
// feed guard, the pH and temperature measurement and switching, the integration of the model
// over the interval, and the controllers, whose flows act in the next interval.
//
// The result rows are a pure function of the records and the noise draws (`result_row`), so
// a row can be read as soon as its interval has started, and reads the same then as in the
// finished result.
//
// The points where the plant can depart from its model are named in `PlantFaults`: the input
// series before the batch runs, the pH and temperature the loops read (sensor faults), and
// the inputs that reach the vessel after the loops and the records chose them (actuator
// faults), and the model's parameters (process faults).
//
// A stepper is used by one thread at a time; batches that run at once each have their own
// stepper and generator, and share nothing.
//
// Example:
//   NormalGenerator randn;
//   BatchStepper batch(batch_config(driver_inputs, true), randn);
//   while (batch.time() < 100) batch.step();  // the built-in loops
//   batch.step({.feed_rate = 0.05});          // an agent sets the feed of one interval (L/h)
//   const std::array<double, kResultColumns> row = batch.sample(batch.rows() - 1);  // row[3]: 0.05
//   while (!batch.finished()) batch.step();
//   BatchResult result = batch.result();      // rows() rows; std::logic_error before the end

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "runtime/random.h"
#include "runtime/value.h"
#include "sim/batch_config.h"
#include "sim/disturbances.h"
#include "sim/fermentation_model.h"
#include "sim/model_integrator.h"

namespace kelvora {

// Columns of the result matrix: time, aeration, agitator power, substrate feed, feed
// temperature, the nine states (pH for the hydrogen ions, kcal for the heat, dissolved oxygen
// in percent of its start), then the acid, base, cold-water and hot-water flows.
inline constexpr std::size_t kResultColumns = 18;

// Where each quantity stands in a result row (0-based), as result_row writes it.
enum ResultColumn : std::size_t {
  kTimeColumn,
  kAerationColumn,
  kAgitatorPowerColumn,
  kFeedRateColumn,
  kFeedTemperatureColumn,
  kSubstrateColumn,
  kDissolvedOxygenColumn,
  kBiomassColumn,
  kPenicillinColumn,
  kVolumeColumn,
  kCo2Column,
  kPhColumn,
  kTemperatureColumn,
  kHeatColumn,
  kAcidFlowColumn,
  kBaseFlowColumn,
  kColdWaterFlowColumn,
  kHotWaterFlowColumn,
};
static_assert(kHotWaterFlowColumn + 1 == kResultColumns);

// The integrator's work over a batch.
struct SolverStatistics {
  long steps = 0;        // accepted steps
  long model_calls = 0;  // evaluations of the model's right-hand side
  long jacobians = 0;    // evaluations of its Jacobian
};

// The result matrix: N rows (one per sampling interval) by 18 columns, column-major, every
// entry already increased by 2^-52; and the solver's work for the batch.
struct BatchResult {
  std::size_t rows = 0;
  std::vector<double> data;
  SolverStatistics solver;

  double operator()(std::size_t row, std::size_t col) const { return data[col * rows + row]; }
  Value matrix() const { return Value::matrix(rows, kResultColumns, data); }
};

// What a batch records, interval by interval: element k is written in interval k + 1.
// Inputs and flows are those applied to the plant (after external actions); `phc`, `xtc`,
// `Er` and `err` are the controllers' measurement histories.
struct BatchRecords {
  std::vector<double> fg2, pw2, Fd, Tf2;   // aeration, agitator power, feed, feed temperature
  std::vector<double> phc, Er;             // measured pH and its error against the set point
  std::vector<double> xtc, err;            // measured temperature and its error
  std::vector<double> fla, flb, flc, flh;  // acid, base, cold-water and hot-water flows
  std::vector<State> X;                    // the initial state, then the state after every interval
  std::vector<double> X1;                  // 0, then the last output time of every interval
  // False when a pH controller of unknown type left the dosing unrecorded: the result then
  // has no acid and base columns, and reading it is the undefined-variable error for `fla`.
  bool ph_flows_recorded = true;
};

// Sample k as computed (0-based, k <= the intervals run): the time and state at the start of
// interval k + 1 (the end of interval k) in result units with their measurement noise, and
// the inputs and flows applied during interval k + 1, NaN while it has not started. The end
// of the batch's last interval is no sample of the batch: its state there carries no noise.
std::array<double, kResultColumns> sample_row(const BatchRecords& records,
                                              const MeasurementNoiseDraws& noise, std::size_t k);
// Row k of the result (0-based; interval k + 1 must have started): the time and state at the
// start of interval k + 1, the inputs and flows applied during it, the states in result
// units with their measurement noise, every entry plus 2^-52. Raises the undefined-variable
// error for `fla` when the dosing was not recorded.
std::array<double, kResultColumns> result_row(const BatchRecords& records,
                                              const MeasurementNoiseDraws& noise, std::size_t k);

// The N-by-18 result of the first `rows` rows, each as `result_row` gives it.
BatchResult batch_result(const BatchRecords& records, const MeasurementNoiseDraws& noise,
                         std::size_t rows, const SolverStatistics& solver);

// Replacements for the inputs of one interval, set by an agent outside the batch. Each unset
// input is left to the batch: its excitation series and built-in loops. Values must be finite;
// flows and powers at least 0, the signed water flow any sign. With plant capacities on
// (sim/plant_limits.h), each must lie within its bounds (`action_bounds`). `step` refuses
// others before it changes anything.
//
// - `feed_rate` is the substrate feed of the interval; the feed guard (no feed while the
//   substrate is at 0.3 g/L or more) does not apply to it.
// - `aeration` and `agitator_power` replace the excited series.
// - `water_flow` takes the vessel's one heat-exchange loop from the temperature controller
//   for the interval: above 0 cold water cools (`b` = 0, `Fc` = the flow), below 0 hot water
//   heats (`b` = 1, `Fc` = minus the flow), and 0 stops the water, as an open temperature
//   loop does (no exchange, `Fc` = 2^-52, both records 0). The exchange acts whether or not
//   the temperature loop is closed.
// - The dosing pair takes acid and base from the pH controller for the interval; an unset
//   member counts as 0. The flows are dosed (`d1` = 1, `cab` = `cb`) whether or not the pH
//   loop is on.
// The records hold the values applied. The controllers read their histories, so the applied
// flows enter their laws as the flows of this interval. An unknown pH controller type records
// no dosing at all, set or not.
struct IntervalActions {
  std::optional<double> feed_rate{};       // L/h
  std::optional<double> aeration{};        // L/h
  std::optional<double> agitator_power{};  // W
  std::optional<double> water_flow{};      // L/h: above 0 cold water, below 0 hot water
  std::optional<double> acid_flow{};       // L/h
  std::optional<double> base_flow{};       // L/h
};

// Where a batch departs from its nominal plant: the faults the scripted side sets. The
// stepper calls each point at the place it names, with k, the 0-based interval, and the point
// may change what it is given. Without them (the console programs) the plant is the model.
class PlantFaults {
 public:
  virtual ~PlantFaults() = default;
  // The six excited input series (N samples each, in the order of `inputs1`), after the
  // entry-form fault and before the feed profile shapes the feed.
  virtual void input_series(std::vector<std::vector<double>>& z) = 0;
  // The pH and temperature readings of interval k, before the loops act on them (and record
  // them as their measurement histories).
  virtual void measure(std::size_t k, double& ph, double& temperature) = 0;
  // The model's inputs for interval k as they reach the vessel. The records and the
  // controllers' histories keep what the loops commanded.
  virtual void reach_plant(std::size_t k, ModelInputs& inputs) = 0;
  // The model's parameters during interval k (process faults, batch-to-batch variation).
  virtual const ModelParameters& parameters(std::size_t k) = 0;
};

class BatchStepper {
 public:
  // Prepares the batch and draws all of its random numbers from `randn`. Raises the errors
  // of the preparation (a batch too short for the excitation's filter, a missing feed
  // profile, an unusable fault row) before any interval runs. `faults`, when given, must
  // outlive the stepper.
  BatchStepper(const BatchConfig& config, NormalGenerator& randn, PlantFaults* faults = nullptr);

  // N, the number of sampling intervals; how many have run; whether the batch has ended:
  // all have run, or an interlock shut it down.
  std::size_t intervals() const { return N_; }
  std::size_t completed() const { return records_.X.size() - 1; }
  bool finished() const { return completed() == N_ || shutdown_.has_value(); }

  // The interlock that shut the batch down, if one did (sim/plant_limits.h). The interlocks
  // (when the configuration turns them on) watch the true state at the end of every interval
  // but the last, whose end state is no sample of the batch. A batch that crosses one stops
  // there: its last row is the sample of the crossing, its state the state that crossed and
  // its inputs and flows those the plant was applying when the trip acted (the interval's).
  const std::optional<Shutdown>& shutdown() const { return shutdown_; }

  // The rows of the batch's result: N for a batch that ran to its end; for one shut down
  // after m intervals, m + 1 (the samples 0 .. m, the last the crossing). Before the end, the
  // rows known so far: completed().
  std::size_t rows() const { return shutdown_ ? completed() + 1 : completed(); }

  // Runs the next interval with the built-in loops, or with `actions` replacing chosen
  // inputs. Raises std::logic_error once finished (also after a shutdown), std::invalid_argument for an action it
  // refuses (nothing changes then), and the integrator's and controllers' run-time errors.
  void step();
  void step(const IntervalActions& actions);
  // Refuses (std::invalid_argument, naming the value and its bounds) what `step(actions)`
  // would refuse before it runs anything, without running it.
  void check(const IntervalActions& actions) const;

  // The last output time reached (0 before the first interval), the noise-free state there
  // (element 7 the hydrogen-ion concentration, mol/L), and the model inputs of the last
  // interval integrated (valid once an interval has run).
  double time() const { return records_.X1.back(); }
  // The time column of row k (k < N) as the result holds it, known before the row is run: 0,
  // then the last output time of interval k, where that interval's integration ends; plus
  // 2^-52 as every entry.
  double row_time(std::size_t k) const;
  const State& state() const { return records_.X.back(); }
  const ModelInputs& last_inputs() const { return last_inputs_; }

  // Row k of the result as it will be (noise and 2^-52 included); k < rows(), else
  // std::out_of_range. Row k pairs the state at the start of interval k + 1 (the state its
  // inputs were chosen on) with the inputs applied during that interval, so after a step the
  // newest row shows the state before it; the state after it is `state()`.
  std::array<double, kResultColumns> sample(std::size_t k) const;

  // The finished result (rows() rows); std::logic_error before the batch has ended. Raises the
  // undefined-variable error for `fla` when an unknown pH controller type left no dosing.
  BatchResult result() const;

  // An operator's new set points: the pH and the temperature (K) set point of every interval
  // not yet run. Refuses (std::invalid_argument) a value that is not finite and above 0, and
  // with interlocks on one outside its interlock's safe range (a set point that orders the
  // trip), before it changes anything.
  void change_setpoints(std::optional<double> ph, std::optional<double> temperature);
  // The pH and temperature (K) set points of row k (k < N): the loops' targets in that row.
  std::array<double, 2> setpoints(std::size_t k) const { return {series_.phsp[k], series_.Tsp[k]}; }

  const BatchRecords& records() const { return records_; }
  // Acts through `faults` from now on: for an owner of both the stepper and its faults that
  // copies itself, so the copy's stepper acts through the copy's faults.
  void rebind_faults(PlantFaults* faults) { faults_ = faults; }
  // The standard normal draws behind every row's measurement noise, drawn in the constructor.
  const MeasurementNoiseDraws& noise() const { return noise_; }
  SolverStatistics solver_statistics() const;

 private:
  // The batch's input series, N samples each.
  struct InputSeries {
    std::vector<double> fg2, pw2, Fs2, Tf2, phsp, Tsp;
  };

  // The flows, modes and flags the loops carry from interval to interval.
  struct Carried {
    double subs;  // substrate concentration seen by the feed guard
    double cab;
    double Fb, Fa, Fc;
    double b, d1;
  };

  // The values a controller reads at the start of an interval.
  struct Measurements {
    double ph;
    double temperature;  // K
  };

  // What the acid and base records show for an interval: the flows applied, zeros (the pH
  // loop is off), or nothing (an unknown pH controller type).
  enum class DosingRecord { kApplied, kZero, kNone };

  // Everything the plant receives during one interval.
  struct AppliedInputs {
    double F, fgg, pww, Tf;  // feed, aeration, agitator power, feed temperature
    double Fc, b, tfl;       // water flow, heating (1) or cooling (0), exchange on (1)
    double Fb, Fa, d1, cab;  // dosing
    DosingRecord dosing_record;
  };

  static InputSeries input_series(const BatchConfig& config, std::size_t N,
                                  const std::vector<double>& t, NormalGenerator& randn,
                                  PlantFaults* faults);

  Measurements measure(std::size_t k, const State& y) const;
  AppliedInputs loop_inputs(std::size_t i, const Measurements& measured);
  void switch_ph(std::size_t i, double error4, AppliedInputs& in);
  void switch_temperature(double error2, AppliedInputs& in);
  static void take_actions(const IntervalActions& actions, AppliedInputs& in);
  void saturate(AppliedInputs& in) const;
  void saturate(ModelInputs& in) const;
  AppliedInputs apply_inputs(const AppliedInputs& in);
  void check_interlocks();
  ModelInputs model_inputs(const AppliedInputs& in) const;
  void run_controllers(std::size_t i, const AppliedInputs& in);

  BatchConfig config_;
  std::size_t N_;
  std::vector<double> t_;
  InputSeries series_;
  MeasurementNoiseDraws noise_;
  Carried carried_;
  BatchRecords records_;
  ModelInputs last_inputs_{};
  ModelIntegrator integrator_;
  PlantFaults* faults_;
  std::optional<Shutdown> shutdown_;
};

}  // namespace kelvora
