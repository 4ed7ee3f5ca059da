#include "campaign/faults.h"

#include <algorithm>
#include <cmath>

#include "campaign/measurements.h"
#include "runtime/number_text.h"
#include "runtime/range.h"

namespace kelvora::campaign {
namespace {

using enum FaultKind;
using enum FaultAction;
using enum MagnitudeRule;

constexpr std::array<FaultKindInfo, 13> kCatalogue = {{
    {kInputStep, "input-step", kInput, "an input series", "% of the input's value",
     kAbovePercentLoss, ""},
    {kInputRamp, "input-ramp", kInput, "an input series", "0.01 x the input's unit per h", kAny,
     ""},
    {kSensorBias, "sensor-bias", kSensor, "a measured column", "the column's unit", kAny, ""},
    {kSensorDrift, "sensor-drift", kSensor, "a measured column", "the column's unit per h", kAny,
     ""},
    {kSensorStuck, "sensor-stuck", kSensor, "a measured column", "none", kNone, ""},
    {kSensorNoise, "sensor-noise", kSensor, "a measured column",
     "the column's unit (standard deviation)", kNonNegative, ""},
    {kFeedPumpStuck, "feed-pump-stuck", kActuator, "the feed pump", "none", kNone, "feed_rate"},
    {kFeedPumpLoss, "feed-pump-loss", kActuator, "the feed pump", "fraction of the flow lost",
     kFraction, "feed_rate"},
    {kCoolingValveStuck, "cooling-valve-stuck", kActuator, "the cooling-water valve", "none", kNone,
     "cold_water_flow"},
    {kCoolingValveLoss, "cooling-valve-loss", kActuator, "the cooling-water valve",
     "fraction of the capacity lost", kFraction, "cold_water_flow"},
    {kAerationLoss, "aeration-loss", kActuator, "the air supply", "fraction of the aeration lost",
     kFraction, "aeration"},
    {kAgitationLoss, "agitation-loss", kActuator, "the agitator",
     "fraction of the agitator power lost", kFraction, "agitator_power"},
    {kKineticStep, "kinetic-step", kProcess, "a kinetic parameter of the model",
     "% of the parameter's value", kAbovePercentLoss, ""},
}};

// A sample index computed from a time ratio; the ratios are far below 2^53.
double ratio(double hours, double step2) {
  return hours / step2;
}

bool magnitude_allowed(MagnitudeRule rule, double x) {
  switch (rule) {
    case kAny:
      return true;
    case kNonNegative:
      return x >= 0;
    case kFraction:
      return x >= 0 && x <= 1;
    case kAbovePercentLoss:
      return x > -100;
    case kNone:
      return x == 0;
  }
  return false;
}

std::string magnitude_rule_text(MagnitudeRule rule) {
  switch (rule) {
    case kAny:
      return "any number";
    case kNonNegative:
      return "0 or more";
    case kFraction:
      return "a fraction from 0 to 1";
    case kAbovePercentLoss:
      return "a percent change above -100";
    case kNone:
      return "none (the kind takes no magnitude)";
  }
  return "";
}

const FaultKindInfo& read_kind(const SettingsTable& table) {
  const std::string name = table.text("kind");
  const FaultKindInfo* info = find_fault_kind(name);
  if (!info) {
    std::string known;
    for (const FaultKindInfo& k : kCatalogue)
      known += (known.empty() ? "" : ", ") + std::string(k.name);
    table.fail("kind", "unknown fault kind \"" + name + "\" (known kinds: " + known + ")");
  }
  return *info;
}

std::string input_series_names() {
  std::string names;
  for (std::string_view name : kInputSeriesNames) {
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

// The target of a fault of kind `info`: checked against what the kind acts on.
std::string read_target(const SettingsTable& table, const FaultKindInfo& info) {
  const std::optional<std::string> given = table.optional_text("target");
  if (!info.fixed_target.empty()) {
    if (given && *given != info.fixed_target) {
      table.fail("target", std::string(info.name) + " acts on " + std::string(info.fixed_target) +
                               " only, not \"" + *given + "\"");
    }
    return std::string(info.fixed_target);
  }
  if (!given)
    table.fail("target",
               "is missing: " + std::string(info.name) + " acts on " + std::string(info.acts_on));
  const bool known = info.action == kInput    ? input_series(*given).has_value()
                     : info.action == kSensor ? measured_column(*given).has_value()
                                              : is_kinetic_parameter(*given);
  if (!known) {
    const std::string allowed = info.action == kInput    ? input_series_names()
                                : info.action == kSensor ? measured_column_names()
                                                         : kinetic_parameter_names();
    table.fail("target", "unknown target \"" + *given + "\" for " + std::string(info.name) +
                             " (one of " + allowed + ")");
  }
  return *given;
}

void check_magnitude(const SettingsTable& table, std::string_view key, const FaultKindInfo& info,
                     double x) {
  if (magnitude_allowed(info.magnitude, x)) return;
  table.fail(key, std::string(info.name) + " takes " + magnitude_rule_text(info.magnitude) +
                      ", not " + num2str(x));
}

FaultSetting read_fault(const SettingsTable& table) {
  table.refuse_unknown_keys({"kind", "target", "start", "end", "magnitude"});
  const FaultKindInfo& info = read_kind(table);
  FaultSetting fault{info.kind, read_target(table, info), table.number("start"),
                     table.optional_number("end"), 0};
  if (info.magnitude == kNone) {
    if (table.has("magnitude"))
      table.fail("magnitude", std::string(info.name) + " takes no magnitude");
  } else {
    fault.magnitude = table.number("magnitude");
    check_magnitude(table, "magnitude", info, fault.magnitude);
  }
  return fault;
}

RandomFaultChoice read_choice(const SettingsTable& table) {
  table.refuse_unknown_keys({"kind", "target", "magnitude"});
  const FaultKindInfo& info = read_kind(table);
  RandomFaultChoice choice{info.kind, read_target(table, info), {0, 0}};
  if (info.magnitude == kNone) {
    if (table.has("magnitude"))
      table.fail("magnitude", std::string(info.name) + " takes no magnitude");
    return choice;
  }
  const auto range = table.optional_pair("magnitude");
  if (!range) table.fail("magnitude", "is missing (a range [low, high] is required)");
  if ((*range)[0] > (*range)[1]) table.fail("magnitude", "low end is above high end");
  check_magnitude(table, "magnitude", info, (*range)[0]);
  check_magnitude(table, "magnitude", info, (*range)[1]);
  choice.magnitude = *range;
  return choice;
}

std::array<double, 2> read_range(const SettingsTable& table, std::string_view key) {
  const auto range = table.optional_pair(key);
  if (!range) table.fail(key, "is missing (a range [low, high] in h is required)");
  if ((*range)[0] > (*range)[1]) table.fail(key, "low end is above high end");
  return *range;
}

RandomFaultSettings read_random(const SettingsTable& table) {
  table.refuse_unknown_keys({"probability", "start", "duration", "choices"});
  RandomFaultSettings random{
      table.number("probability"), read_range(table, "start"), read_range(table, "duration"), {}};
  if (random.probability < 0 || random.probability > 1) {
    table.fail("probability", "must be from 0 to 1, not " + num2str(random.probability));
  }
  const toml::array* choices = table.table().get_as<toml::array>("choices");
  if (!choices || choices->empty()) {
    table.fail("choices",
               "needs at least one [[random_faults.choices]] table (kind, target, "
               "magnitude)");
  }
  for (std::size_t n = 0; n < choices->size(); ++n) {
    const toml::table* choice = (*choices)[n].as_table();
    const std::string key = "choices[" + std::to_string(n + 1) + "]";
    if (!choice) table.fail(key, "must be a table");
    random.choices.push_back(read_choice(SettingsTable(*choice, table.key_path(key))));
  }
  return random;
}

std::string fault_key(std::size_t n) {
  return "faults[" + std::to_string(n + 1) + "]";
}

std::string describe(const FaultSetting& fault, double tt) {
  return std::string(fault_info(fault.kind).name) + " on " + fault.target + " from " +
         num2str(fault.start) + " h to " + num2str(fault.end.value_or(tt)) + " h";
}

void check_window(const FaultSetting& fault, std::size_t n, double tt, double step2) {
  const std::string key = fault_key(n);
  if (fault.start < 0 || fault.start >= tt) {
    throw SettingError(
        key + ".start", 0,
        "start " + num2str(fault.start) + " h lies outside the batch (0 to " + num2str(tt) + " h)");
  }
  const double end = fault.end.value_or(tt);
  if (end <= fault.start || end > tt) {
    throw SettingError(key + ".end", 0,
                       "end " + num2str(end) + " h must lie after the start (" +
                           num2str(fault.start) + " h) and inside the batch (to " + num2str(tt) +
                           " h)");
  }
  if (sample_window(fault, step2, whole_steps(tt, step2)).empty()) {
    throw SettingError(
        key, 0,
        describe(fault, tt) + " covers no sample at a sampling time of " + num2str(step2) + " h");
  }
}

void check_random(const RandomFaultSettings& random, double tt, double step2) {
  if (random.start[0] < 0 || random.start[1] > tt - step2) {
    throw SettingError("random_faults.start", 0,
                       "starts must lie from 0 h to one sampling time before the end (" +
                           num2str(tt - step2) + " h)");
  }
  if (random.duration[0] < step2) {
    throw SettingError("random_faults.duration", 0,
                       "a fault must last at least one sampling time (" + num2str(step2) +
                           " h), not " + num2str(random.duration[0]) + " h");
  }
}

}  // namespace

std::span<const FaultKindInfo> fault_catalogue() {
  return kCatalogue;
}

const FaultKindInfo& fault_info(FaultKind kind) {
  return kCatalogue[static_cast<std::size_t>(fault_id(kind) - 1)];
}

const FaultKindInfo* find_fault_kind(std::string_view name) {
  for (const FaultKindInfo& info : kCatalogue) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

std::optional<std::size_t> input_series(std::string_view name) {
  for (std::size_t row = 0; row < kInputSeriesNames.size(); ++row) {
    if (kInputSeriesNames[row] == name) return row;
  }
  return std::nullopt;
}

std::string catalogue_text() {
  const std::array<std::string_view, 4> action_names = {"input", "sensor", "actuator", "process"};
  std::vector<std::array<std::string, 5>> rows = {
      {"id", "kind", "acts through", "acts on", "magnitude unit"}};
  for (const FaultKindInfo& info : kCatalogue) {
    const std::string acts_on =
        info.fixed_target.empty()
            ? std::string(info.acts_on)
            : std::string(info.acts_on) + " (" + std::string(info.fixed_target) + ")";
    rows.push_back({std::to_string(fault_id(info.kind)), std::string(info.name),
                    std::string(action_names[static_cast<std::size_t>(info.action)]), acts_on,
                    std::string(info.magnitude_unit)});
  }
  std::array<std::size_t, 5> width{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      std::string cell = row[c];
      if (c == 0) cell.insert(0, width[0] - cell.size(), ' ');  // ids right-aligned
      if (c + 1 < row.size()) cell.resize(width[c] + 2, ' ');
      line += cell;
    }
    text += line + "\n";
  }
  text += "\nLabel 0: no fault. Targets:\n";
  text += "  input-*:      " + input_series_names() + "\n";
  text += "  sensor-*:     " + measured_column_names() + "\n";
  text += "  kinetic-step: " + kinetic_parameter_names() + "\n";
  text += "  actuators:    their own input (target may be omitted)\n";
  return text;
}

FaultSettings read_fault_settings(const SettingsTable& root) {
  FaultSettings settings;
  if (root.has("faults")) {
    const toml::array* faults = root.table().get_as<toml::array>("faults");
    if (!faults) root.fail("faults", "must be an array of [[faults]] tables");
    for (std::size_t n = 0; n < faults->size(); ++n) {
      const toml::table* fault = (*faults)[n].as_table();
      if (!fault) root.fail(fault_key(n), "must be a table");
      settings.faults.push_back(read_fault(SettingsTable(*fault, root.key_path(fault_key(n)))));
    }
  }
  if (root.has("random_faults")) {
    const toml::table* random = root.table().get_as<toml::table>("random_faults");
    if (!random) root.fail("random_faults", "must be a table");
    settings.random = read_random(SettingsTable(*random, root.key_path("random_faults")));
  }
  return settings;
}

namespace {

bool overlap(const SampleWindow& a, const SampleWindow& b) {
  return !(a.first > b.last || b.first > a.last);
}

// Whether two of `faults` ever act at once.
bool any_overlap(const std::vector<FaultSetting>& faults, double step2, std::size_t N) {
  for (std::size_t n = 0; n < faults.size(); ++n) {
    for (std::size_t m = 0; m < n; ++m) {
      if (overlap(sample_window(faults[n], step2, N), sample_window(faults[m], step2, N)))
        return true;
    }
  }
  return false;
}

// Random faults beside fixed ones: a drawn window may overlap a fixed one, so every choice
// must act on another target than every fixed fault, and the fixed ones must never act two
// at once (a third fault would have no label).
void check_random_beside_fixed(const FaultSettings& settings, double step2, std::size_t N) {
  for (const RandomFaultChoice& choice : settings.random->choices) {
    for (std::size_t n = 0; n < settings.faults.size(); ++n) {
      if (choice.target != settings.faults[n].target) continue;
      throw SettingError("random_faults", 0,
                         "a random fault on " + choice.target + " could overlap " + fault_key(n) +
                             " on the same target: random faults beside [[faults]] must act "
                             "on other targets");
    }
  }
  if (any_overlap(settings.faults, step2, N)) {
    throw SettingError("random_faults", 0,
                       "random faults cannot be combined with [[faults]] that overlap each "
                       "other: at most " + std::to_string(kMaxActiveFaults) +
                           " faults act at once");
  }
}

}  // namespace

void check_fault_settings(const FaultSettings& settings, double tt, double step2) {
  const std::size_t N = whole_steps(tt, step2);
  for (std::size_t n = 0; n < settings.faults.size(); ++n) {
    check_window(settings.faults[n], n, tt, step2);
    const SampleWindow mine = sample_window(settings.faults[n], step2, N);
    for (std::size_t m = 0; m < n; ++m) {
      const SampleWindow other = sample_window(settings.faults[m], step2, N);
      if (!overlap(mine, other)) continue;
      if (settings.faults[n].target == settings.faults[m].target) {
        throw SettingError(fault_key(n), 0,
                           describe(settings.faults[n], tt) + " overlaps " + fault_key(m) + " (" +
                               describe(settings.faults[m], tt) +
                               ") on the same target: faults of one batch may not overlap in "
                               "time on one target");
      }
      // Three windows that overlap pairwise share a sample (intervals of a line).
      for (std::size_t l = 0; l < m; ++l) {
        const SampleWindow third = sample_window(settings.faults[l], step2, N);
        if (!overlap(mine, third) || !overlap(other, third)) continue;
        throw SettingError(fault_key(n), 0,
                           describe(settings.faults[n], tt) + " acts at once with " +
                               fault_key(m) + " and " + fault_key(l) + ": at most " +
                               std::to_string(kMaxActiveFaults) + " faults act at once");
      }
    }
  }
  if (!settings.random) return;
  if (!settings.faults.empty()) check_random_beside_fixed(settings, step2, N);
  check_random(*settings.random, tt, step2);
}

bool faults_may_overlap(const FaultSettings& settings, double tt, double step2) {
  const std::size_t N = whole_steps(tt, step2);
  return (settings.random && !settings.faults.empty()) || any_overlap(settings.faults, step2, N);
}

SampleWindow sample_window(const FaultSetting& fault, double step2, std::size_t N) {
  // Sample i (1-based) is inside when start/step2 <= i <= end/step2, with the range's slack
  // for a quotient a rounding error away from a whole number (60 / 0.2 is sample 300).
  const double q = ratio(fault.start, step2);
  const double first = std::max(1.0, std::ceil(q - std::fabs(q) * kRangeSlack - kRangeSlack));
  const double last = fault.end ? std::min(static_cast<double>(whole_steps(*fault.end, step2)),
                                           static_cast<double>(N))
                                : static_cast<double>(N);
  if (first > last) return {1, 0};
  return {static_cast<std::size_t>(first) - 1, static_cast<std::size_t>(last) - 1};
}

std::vector<FaultSetting> batch_faults(const FaultSettings& settings, double tt,
                                       NormalGenerator& fault_stream) {
  std::vector<FaultSetting> faults = settings.faults;
  if (!settings.random) return faults;
  const RandomFaultSettings& random = *settings.random;
  // Five draws, always, so a batch's later fault-stream draws do not depend on the outcome.
  std::array<double, 5> u;
  for (double& x : u) x = uniform_draw(fault_stream);
  if (u[0] >= random.probability) return faults;
  const std::size_t pick =
      std::min(random.choices.size() - 1,
               static_cast<std::size_t>(u[1] * static_cast<double>(random.choices.size())));
  const RandomFaultChoice& choice = random.choices[pick];
  const double start = random.start[0] + (random.start[1] - random.start[0]) * u[2];
  const double duration = random.duration[0] + (random.duration[1] - random.duration[0]) * u[3];
  const double magnitude = choice.magnitude[0] + (choice.magnitude[1] - choice.magnitude[0]) * u[4];
  faults.push_back({choice.kind, choice.target, start, std::min(start + duration, tt), magnitude});
  return faults;
}

std::vector<std::size_t> sensor_fault_columns(const FaultSettings& settings) {
  std::vector<std::size_t> columns;
  auto add = [&](FaultKind kind, const std::string& target) {
    if (fault_info(kind).action == kSensor) columns.push_back(*measured_column(target));
  };
  for (const FaultSetting& fault : settings.faults) add(fault.kind, fault.target);
  if (settings.random) {
    for (const RandomFaultChoice& choice : settings.random->choices)
      add(choice.kind, choice.target);
  }
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

std::vector<double> fault_labels(std::span<const FaultSetting> faults, double step2,
                                 std::size_t N, std::size_t rank) {
  std::vector<double> labels(N, 0);
  std::vector<std::size_t> active(N, 0);  // faults of the list met so far at each sample
  for (const FaultSetting& fault : faults) {
    const SampleWindow window = sample_window(fault, step2, N);
    for (std::size_t k = window.first; k <= window.last && k < N; ++k) {
      if (active[k]++ == rank) labels[k] = fault_id(fault.kind);
    }
  }
  return labels;
}

nlohmann::json fault_json(const FaultSetting& fault, double tt) {
  const FaultKindInfo& info = fault_info(fault.kind);
  nlohmann::json json = {{"kind", info.name},
                         {"id", fault_id(fault.kind)},
                         {"target", fault.target},
                         {"start", fault.start},
                         {"end", fault.end.value_or(tt)}};
  json["magnitude"] = info.magnitude == kNone ? nlohmann::json() : nlohmann::json(fault.magnitude);
  return json;
}

}  // namespace kelvora::campaign
