#pragma once
// The scenario of a campaign: what its batches share beyond the plain batch settings
// (faults, batch-to-batch variation, realistic measurements), read from the configuration,
// and one batch of it run from its seed.
//
// The order of a batch: variation draws the configured values around (variation stream);
// the fixed faults and this batch's random fault (fault stream); the batch, stepped with its
// faults at the stepper's fault points (process stream, as without a scenario); then its
// measurements (measurement stream), sensor faults on the readings, labels and truth.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "campaign/faults.h"
#include "campaign/faults_batch.h"
#include "campaign/measurements.h"
#include "campaign/variation.h"
#include "sim/batch_config.h"

namespace kelvora::campaign {

struct Scenario {
  FaultSettings faults;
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

// Draws the batch's variation around `configured` (reading configured values from the
// effective configuration table) and its faults. Raises RunError for a drawn value its
// setting's rule refuses.
ScenarioDraw draw_scenario(const BatchConfig& configured, const toml::table& effective,
                           const Scenario& scenario, BatchStreams& streams);

}  // namespace kelvora::campaign
