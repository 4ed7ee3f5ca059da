#pragma once
// The fault catalogue, the typed fault settings of a campaign and their checks, the random
// draw of a batch's faults, and the per-sample labels.
//
// Every kind of fault has a stable numeric id: the value the `fault` column of a batch file
// holds while that fault is active (0 when none is). Faults act where they would act in a
// plant: on an input series before the batch runs (`input-*`), on a reading where it is
// measured (`sensor-*`, so a faulty temperature or pH reaches its control loop), on an input
// where it is applied (the actuators), or on the model's kinetic parameters (process).
//
// A fault covers the samples i (1-based; sample i is the interval that starts at
// (i - 1) * step2) with start / step2 <= i <= end / step2, the window of the console
// program's own input fault; the label, the effect and the checks all use that one window.
//
// Example:
//   const FaultSetting stuck{.kind = FaultKind::kSensorStuck, .target = "temperature",
//                            .start = 100, .end = 150, .magnitude = 0};
//   fault_id(stuck.kind);                         // 5: the label of its samples
//   fault_info(stuck.kind).name;                  // "sensor-stuck"
//   sample_window(stuck, 0.2, 2000);              // samples 499 to 749, 0-based
//   fault_labels(std::vector{stuck}, 0.2, 2000);  // 5 in those samples, 0 elsewhere

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/settings_reader.h"
#include "campaign/variation.h"
#include "runtime/random.h"

namespace kelvora::campaign {

// The catalogue ids. Never renumber: they are the labels of every data set made so far.
enum class FaultKind : int {
  kInputStep = 1,
  kInputRamp = 2,
  kSensorBias = 3,
  kSensorDrift = 4,
  kSensorStuck = 5,
  kSensorNoise = 6,
  kFeedPumpStuck = 7,
  kFeedPumpLoss = 8,
  kCoolingValveStuck = 9,
  kCoolingValveLoss = 10,
  kAerationLoss = 11,
  kAgitationLoss = 12,
  kKineticStep = 13,
};

// Where a fault enters the batch.
enum class FaultAction { kInput, kSensor, kActuator, kProcess };

// What values a kind's magnitude may take.
enum class MagnitudeRule {
  kAny,               // any finite number
  kNonNegative,       // a standard deviation
  kFraction,          // a lost fraction, 0 to 1
  kAbovePercentLoss,  // a percent change above -100 (the value must stay positive)
  kNone,              // the kind takes no magnitude
};

struct FaultKindInfo {
  FaultKind kind;
  std::string_view name;
  FaultAction action;
  std::string_view acts_on;
  std::string_view magnitude_unit;
  MagnitudeRule magnitude;
  // The input an actuator fault acts on, which is also its only target; empty when the
  // target is chosen by the setting.
  std::string_view fixed_target;
};

// The whole catalogue, in id order.
std::span<const FaultKindInfo> fault_catalogue();
const FaultKindInfo& fault_info(FaultKind kind);
const FaultKindInfo* find_fault_kind(std::string_view name);
inline int fault_id(FaultKind kind) {
  return static_cast<int>(kind);
}

// The catalogue as `kelvora faults` prints it: one aligned row per kind (id, kind, where it
// acts, what it acts on, magnitude unit), then the targets each group of kinds accepts.
std::string catalogue_text();

// The six input series of a batch, in the order of the excitation matrix.
inline constexpr std::array<std::string_view, 6> kInputSeriesNames = {
    "aeration",         "agitator_power", "feed_rate",
    "feed_temperature", "ph_setpoint",    "temperature_setpoint"};
std::optional<std::size_t> input_series(std::string_view name);

// One fault of a batch.
struct FaultSetting {
  FaultKind kind;
  std::string target;         // input series, measured column or kinetic parameter
  double start;               // h
  std::optional<double> end;  // h; none: to the end of the batch
  double magnitude = 0;       // in the kind's magnitude unit; 0 for kinds that take none
};

// One kind a random fault may take, with its target and the range of its magnitude.
struct RandomFaultChoice {
  FaultKind kind;
  std::string target;
  std::array<double, 2> magnitude = {0, 0};
};

// Random faults of a campaign: with `probability`, a batch gets one fault of a kind chosen
// evenly among `choices`, starting uniformly in `start`, lasting uniformly `duration` hours
// (cut at the end of the batch), with a magnitude uniform in the choice's range.
struct RandomFaultSettings {
  double probability;
  std::array<double, 2> start;
  std::array<double, 2> duration;
  std::vector<RandomFaultChoice> choices;
};

struct FaultSettings {
  std::vector<FaultSetting> faults;  // the `[[faults]]` of every batch
  std::optional<RandomFaultSettings> random;
};

// Reads `[[faults]]` and `[random_faults]` from the configuration's root table. Refuses
// unknown keys, unknown kinds and targets, and magnitudes the kind cannot take (a negative
// fraction, say); the window is checked against the batch by `check_fault_settings`.
FaultSettings read_fault_settings(const SettingsTable& root);

// At most this many faults act on a batch at once: the samples carry two labels, `fault`
// and `fault2`.
inline constexpr std::size_t kMaxActiveFaults = 2;

// Refuses settings a batch of `tt` hours sampled every `step2` hours cannot honour: a window
// outside the batch or covering no sample, faults of one batch on one target that overlap in
// time, more than kMaxActiveFaults faults at once, random start and duration ranges that
// could give such a window, and random faults beside fixed ones unless every random choice
// acts on another target than every fixed fault and the fixed ones never overlap each other.
// Faults on different targets may overlap: a sensor bias during a feed pump's loss, say.
void check_fault_settings(const FaultSettings& settings, double tt, double step2);

// Whether two faults of a batch may act at once under checked `settings`: fixed faults that
// overlap, or random faults beside fixed ones. Batches then carry a `fault2` column.
bool faults_may_overlap(const FaultSettings& settings, double tt, double step2);

// The samples a fault covers, 0-based and inclusive; empty when first > last.
struct SampleWindow {
  std::size_t first;
  std::size_t last;
  bool contains(std::size_t k) const { return first <= k && k <= last; }
  bool empty() const { return first > last; }
};
SampleWindow sample_window(const FaultSetting& fault, double step2, std::size_t N);

// The faults of one batch: the fixed ones and, when random faults are set, the one drawn
// for this batch. The draws come from the batch's fault stream and their number is the same
// whether the batch turns out faulty or not.
std::vector<FaultSetting> batch_faults(const FaultSettings& settings, double tt,
                                       NormalGenerator& fault_stream);

// The result columns that sensor faults of `settings` may change, fixed or random: the
// columns whose true values a campaign's `*_true` columns keep. Sorted, without repeats.
std::vector<std::size_t> sensor_fault_columns(const FaultSettings& settings);

// The label of every sample: the id of the fault active during it, 0 when none. With
// overlapping faults, `rank` 0 gives the first active one in the list's order (the `fault`
// column) and `rank` 1 the second (`fault2`), 0 where fewer act.
std::vector<double> fault_labels(std::span<const FaultSetting> faults, double step2, std::size_t N,
                                 std::size_t rank = 0);

// The fault as the batch's JSON lists it: kind, id, target, start, end and magnitude.
nlohmann::json fault_json(const FaultSetting& fault, double tt);

}  // namespace kelvora::campaign
