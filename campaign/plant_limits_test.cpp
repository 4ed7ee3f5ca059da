// Faults and extreme actions under the plant's capacities and interlocks: every scenario ends
// `ok` or `shutdown`, never `failed`.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/batch.h"
#include "campaign/batch_file.h"
#include "campaign/batch_reader.h"
#include "campaign/config.h"
#include "campaign/pack.h"
#include "campaign/runner.h"
#include "campaign/testing_campaign.h"
#include "sim/plant_limits.h"

namespace kelvora::campaign {
namespace {

constexpr std::uint64_t kSeed = 20261217;
constexpr std::size_t kTemperature = 7;
constexpr double kSetPoint = 298;  // K; the excitation moves it by 0.03 K at most
// How long after a stuck cooling valve is released the broth is back within 1 K of its set
// point: the loop leaves the capacity within a few samples and the broth cools at the
// cold-water exchange's pace.
constexpr double kRecoveryHours = 15;

std::string fault(const std::string& kind, double start, double end,
                  std::optional<double> magnitude = std::nullopt, const std::string& target = "") {
  std::string text = "[[faults]]\nkind = \"" + kind + "\"\nstart = " + std::to_string(start) +
                     "\nend = " + std::to_string(end) + "\n";
  if (magnitude) text += "magnitude = " + std::to_string(*magnitude) + "\n";
  if (!target.empty()) text += "target = \"" + target + "\"\n";
  return text;
}

struct Scenario {
  const char* what;
  std::string toml;
  IntervalActions actions{};    // set at every interval
  std::optional<double> release{};  // h: when a stuck cooling valve lets go
};

// How one scenario ended, with the true temperatures and the cold water that reached the
// vessel, interval by interval.
struct Outcome {
  std::string status;
  std::string reason;
  std::vector<double> time, temperature, cold_water;
};

Outcome run(const Scenario& s) {
  const CampaignConfig config = parse_config(s.toml, "test");
  Outcome out;
  try {
    ScenarioBatch batch(config, kSeed);
    BatchStepper& stepper = batch.stepper();
    while (!stepper.finished()) {
      stepper.step(s.actions);
      const ModelInputs& in = stepper.last_inputs();
      out.time.push_back(stepper.time());
      out.temperature.push_back(stepper.state()[kTemperature]);
      out.cold_water.push_back(in.tfl == 1 && in.b == 0 ? in.Fc : 0);
    }
    out.status = stepper.shutdown() ? "shutdown" : "ok";
    if (stepper.shutdown()) out.reason = stepper.shutdown()->message();
    batch.table();  // the table of a batch that ended is whole
  } catch (const std::exception& e) {
    out.status = "failed";
    out.reason = e.what();
  }
  return out;
}

TEST(PlantLimits, EveryScenarioEndsOkOrShutdownAndAReleasedValveRecovers) {
  const ActuatorCapacities& c = kActuatorCapacities;
  const std::vector<Scenario> scenarios = {
      {"stuck cooling valve released at 100 h",
       fault("cooling-valve-stuck", 40, 100),
       {},
       100},
      {"stuck cooling valve released at 200 h",
       fault("cooling-valve-stuck", 40, 200),
       {},
       200},
      {"stuck cooling valve released at 300 h",
       fault("cooling-valve-stuck", 150, 300),
       {},
       300},
      {"temperature sensor drifting up", fault("sensor-drift", 50, 250, 0.05, "temperature")},
      {"temperature sensor drifting down", fault("sensor-drift", 50, 250, -0.05, "temperature")},
      {"large temperature bias", fault("sensor-bias", 100, 300, 8.0, "temperature")},
      {"large negative temperature bias", fault("sensor-bias", 100, 300, -8.0, "temperature")},
      {"pH sensor drifting down", fault("sensor-drift", 50, 250, -0.02, "ph")},
      {"base at capacity", "", {.base_flow = c.base_flow}},
      {"acid at capacity", "", {.acid_flow = c.acid_flow}},
      {"feed at capacity", "", {.feed_rate = c.feed_rate}},
      {"hot water at capacity", "", {.water_flow = -c.hot_water_flow}},
  };
  for (const Scenario& s : scenarios) {
    const Outcome out = run(s);
    EXPECT_NE(out.status, "failed") << s.what << ": " << out.reason;
    if (!s.release || out.status != "ok") continue;
    double back = -1;
    for (std::size_t k = 0; k < out.time.size(); ++k) {
      if (out.time[k] <= *s.release) continue;
      EXPECT_LE(out.cold_water[k], c.cold_water_flow) << s.what << " at " << out.time[k] << " h";
      if (back < 0 && std::abs(out.temperature[k] - kSetPoint) < 1) back = out.time[k];
    }
    EXPECT_GE(back, *s.release) << s.what << ": never back within 1 K";
    EXPECT_LE(back - *s.release, kRecoveryHours) << s.what;
  }
}

// A set point past the temperature interlock: the loop heats the broth into the trip. The
// batch file keeps the rows up to the trip, the sidecar says so, and the pack carries it.
TEST(PlantLimits, AShutdownIsRecordedInTheSidecarAndThePack) {
  const CampaignConfig config =
      testing::short_config({"inputs.temperature_setpoint=312", "initial.temperature=306"});
  test_support::TempFolder folder;
  const std::atomic<bool> never{false};
  const CampaignSummary summary =
      run_campaign(config, {folder / "c", 2, 7, 2, {}, false}, never, {});
  EXPECT_TRUE(summary.failed.empty());
  EXPECT_EQ(summary.shutdown, 2u);

  std::uint64_t rows = 0;
  for (std::uint64_t k = 0; k < 2; ++k) {
    const BatchTable table = read_batch_file(folder / "c" / batch_file_name(k, ".tsv"));
    const nlohmann::json sidecar =
        nlohmann::json::parse(test_support::file_bytes(folder / "c" / batch_file_name(k, ".json")));
    EXPECT_EQ(sidecar["status"], "shutdown");
    EXPECT_EQ(sidecar["rows"], table.rows);
    EXPECT_LT(table.rows, 140u);
    EXPECT_EQ(sidecar["shutdown"]["interlock"], "temperature");
    EXPECT_GT(sidecar["shutdown"]["value"].get<double>(), 308.15);
    EXPECT_EQ(sidecar["shutdown"]["time"].get<double>() + 2.220446049250313e-16,
              table(table.rows - 1, 0));
    EXPECT_NE(sidecar["reason"].get<std::string>().find("dies 15 times faster"), std::string::npos);
    rows += table.rows;
  }
  const PackSummary packed = pack(folder / "c", folder / "c.h5", Replace::kNever);
  EXPECT_EQ(packed.shutdown, 2u);
  EXPECT_EQ(packed.ok, 0u);
  EXPECT_EQ(packed.rows, rows);

  // A batch packed straight from its run (the benchmark's and Python's path) carries the
  // interlock's message as its reason too.
  const BatchRun run = simulate_batch(config, 7, 0);
  ASSERT_TRUE(run.shutdown.has_value());
  EXPECT_EQ(run.status_reason(), run.shutdown->message());
  EXPECT_EQ(packed_batch(run).reason, run.shutdown->message());
}

}  // namespace
}  // namespace kelvora::campaign
