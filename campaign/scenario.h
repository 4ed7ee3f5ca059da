#pragma once
// The scenario of a campaign: what its batches meet beyond the plain batch settings (faults,
// batch-to-batch variation, realistic measurements), read from the configuration; what one
// batch draws of it from its seed; and how the batch's faults act on it.
//
// The order of a batch: variation draws the configured values around (variation stream);
// the fixed faults and this batch's random fault (fault stream); the batch, stepped with its
// faults at the stepper's fault points (process stream, as without a scenario); then its
// measurements (measurement stream), sensor faults on the readings, labels and truth. Each
// stream is the batch's own, so a faulty batch and its normal twin of the same seed differ
// only through the fault.
//
// Where each fault acts, at the point where it would act in a plant:
// - Input faults change the excited input series before the batch runs.
// - Sensor faults change a reading where it is taken: the temperature and pH readings the
//   control loops act on during the batch, and every faulty column of the record afterwards.
// - Actuator faults change an input where it is applied to the vessel, after the loops and
//   the feed guard have chosen it: the controllers' own records keep the commanded values,
//   as a plant's controller log would.
// - Process faults scale a kinetic parameter of the model.
// Each fault acts on exactly the samples its label marks (`sample_window`).
//
// Example:
//   const CampaignConfig config = load_config("run.toml");  // with [[faults]], [variation], ...
//   BatchStreams streams = batch_streams(batch_seed(42, 7));
//   const ScenarioDraw draw =
//       draw_scenario(config.batch, config.effective, *config.scenario, streams);
//   draw.faults;  // the fixed faults and this batch's random one, if it drew one
//   // The batch as ScenarioBatch(config, batch_seed(42, 7)) draws it:
//   ScenarioBatch batch(draw, config.scenario->measurements, truth_columns(*config.scenario),
//                       std::move(streams));

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "campaign/config.h"
#include "campaign/faults.h"
#include "campaign/measurements.h"
#include "campaign/variation.h"
#include "runtime/random.h"
#include "runtime/run_error.h"
#include "sim/batch_config.h"
#include "sim/batch_stepper.h"
#include "sim/fermentation_model.h"

namespace kelvora::campaign {

struct Scenario {
  FaultSettings faults;
  bool second_fault = false;  // two faults may act at once: batches carry `fault2`
  std::vector<VariationSetting> variation;
  MeasurementSettings measurements;  // `truth` from the output table
};

// The configuration's tables a scenario is read from, beside the plain tables.
inline constexpr std::array<std::string_view, 5> kScenarioTables = {
    "faults", "random_faults", "variation", "measurements", "output"};
bool is_scenario_table(std::string_view name);

// Reads the scenario from the configuration's root table and checks it against `batch` (its
// times and its entry-form fault). Raises SettingError naming the key.
Scenario read_scenario(const toml::table& root, const BatchConfig& batch);

// The configuration keys a variation entry may name: the numbers of the initial state, the
// inputs, both control loops and the feed profile, and `kinetics.<parameter>`.
bool is_variation_target(std::string_view key);
std::string variation_target_names();

// The result columns whose true values a batch table keeps, `<name>_true` after `fault`.
std::vector<std::size_t> truth_columns(const Scenario& scenario);

// The random streams of one batch.
struct BatchStreams {
  NormalGenerator process;       // excitation, then the console program's noise
  NormalGenerator variation;     // batch-to-batch variation
  NormalGenerator faults;        // random faults, then the extra noise of sensor-noise faults
  NormalGenerator measurements;  // extra online noise and assays
};

// The entry-form fault of `batch` as a catalogue fault (input-step or input-ramp), when it
// is switched on and of a type that changes its series.
std::optional<FaultSetting> entry_form_fault(const BatchConfig& batch);

// The streams of a batch with seed `batch_seed`; without one, the process stream is the
// console program's fixed generator state and the others derive from seed 0.
BatchStreams batch_streams(std::optional<std::uint64_t> batch_seed);

// What variation and the fault draw made of one batch.
struct ScenarioDraw {
  BatchConfig batch;
  ModelParameters parameters;
  std::vector<FaultSetting> faults;
  nlohmann::json variation = nlohmann::json::object();
};

// A drawn value its setting's rule refuses (a negative concentration, say): the batch fails
// before any work, with every draw recorded.
class DrawRefused : public RunError {
 public:
  DrawRefused(const std::string& message, nlohmann::json draws)
      : RunError(message), variation(std::move(draws)) {}
  nlohmann::json variation;
};

// Draws the batch's variation around `configured` (reading configured values from the
// effective configuration table) and its faults. Raises DrawRefused for a drawn value its
// setting's rule refuses.
ScenarioDraw draw_scenario(const BatchConfig& configured, const toml::table& effective,
                           const Scenario& scenario, BatchStreams& streams);

// The lowest water flow the model can take: next to no flow, yet positive, since the
// model's heat-exchange term divides by a power of the flow (the batch starts with it too).
inline constexpr double kNoWaterFlow = 2.220446049250313e-16;

// Applies the input faults of `faults` to `z`, the six excited input series of N samples.
// A step multiplies a sample by 1 + magnitude/100; a ramp adds 0.01 * c * magnitude, where c
// grows by step2 at every sample of the window. Inside the window, a sample at or below 0
// is held at the console program's floor of 0.00001.
void apply_input_faults(std::span<const FaultSetting> faults, std::vector<std::vector<double>>& z,
                        double step2);

// Whether a fault of `kind` acts on a reading (and so on the record).
bool is_sensor(FaultKind kind);

// The faults of one batch at the stepper's fault points.
class BatchFaults : public PlantFaults {
 public:
  // The faults of one batch of `N` samples. The extra noise of every `sensor-noise` fault is
  // drawn here from the batch's fault stream, one draw per sample of its window, in the
  // order of `faults`.
  // `nominal` is the parameter set the batch runs with outside its process faults.
  BatchFaults(std::vector<FaultSetting> faults, double step2, std::size_t N,
              NormalGenerator& fault_stream,
              const ModelParameters& nominal = kStandardModelParameters);

  // The reading of result column `column` (the pH or temperature) taken at sample k
  // (0-based) when the process value is `value`. A stuck sensor holds its first reading
  // in the window.
  double reading(std::size_t column, std::size_t k, double value);

  // The inputs the vessel receives during sample k when the loops command `in`.
  ModelInputs applied(std::size_t k, const ModelInputs& in);

  // The stepper's fault points: input faults on the series, sensor faults on the pH and
  // temperature readings, actuator faults on what reaches the vessel.
  void input_series(std::vector<std::vector<double>>& z) override;
  void measure(std::size_t k, double& ph, double& temperature) override;
  void reach_plant(std::size_t k, ModelInputs& inputs) override;
  const ModelParameters& parameters(std::size_t k) override;

  // The factor on kinetic parameter `name` during sample k (1 outside process faults).
  double parameter_factor(std::string_view name, std::size_t k) const;

  // The recorded value of result column `column` at sample k, where `measured(j)` is the
  // column's measured value (noise and assays included) at sample j <= k, NaN where the
  // sample holds no reading. Every sensor fault on the column acts in turn; a stuck sensor
  // holds the first reading of its window as the faults before it left that reading, and a
  // sample without a reading stays without one.
  double recorded(std::size_t column, std::size_t k,
                  const std::function<double(std::size_t)>& measured) const;
  // Whether a sensor fault acts on the record of result column `column`.
  bool faults_record_of(std::size_t column) const;

  const std::vector<FaultSetting>& faults() const { return faults_; }

  // Faults an operator starts and ends while the batch runs. `start_now` makes `fault` act
  // from sample `first` (the next to run) to the last of the N samples, as a configured fault
  // of that window would; its `start` is kept for the record. Input faults are refused
  // (std::invalid_argument): they shape the input series, which were made before the first
  // interval. The extra noise of a sensor-noise fault is drawn here, one draw per sample.
  void start_now(const FaultSetting& fault, std::size_t first, std::size_t N,
                 NormalGenerator& fault_stream);
  // Ends every fault but the input ones still acting after sample `last` (the last that has
  // run), at time `end` (h); a fault yet to start is ended with no sample. Returns how many.
  std::size_t end_after(std::size_t last, double end);
  // The sample window of every fault, in the order of faults().
  std::vector<SampleWindow> windows() const;

 private:
  struct Active {
    FaultSetting setting;
    SampleWindow window;
    std::size_t column = 0;     // sensor faults: the result column
    std::vector<double> noise;  // sensor-noise: one draw per sample of the window
    double held = 0;            // stuck sensors and actuators: the value held
    bool holding = false;
  };

  double sensor_value(const Active& fault, std::size_t k, double value) const;
  // `recorded` under the first `faults` of the batch's faults only.
  double recorded_through(std::size_t column, std::size_t k,
                          const std::function<double(std::size_t)>& measured,
                          std::size_t faults) const;
  double actuator_value(Active& fault, std::size_t k, double commanded);

  std::vector<FaultSetting> faults_;
  std::vector<Active> active_;
  double step2_;
  ModelParameters nominal_;
  ModelParameters current_;  // the set of the interval asked for last
};

}  // namespace kelvora::campaign
