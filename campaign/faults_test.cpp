#include "campaign/faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

#include "campaign/testing_campaign.h"

namespace kelvora::campaign {
namespace {

using ::testing::HasSubstr;

constexpr double kBatchHours = 400;
constexpr double kSamplingTime = 0.2;
constexpr std::size_t kSamples = 2000;

FaultSettings read(const std::string& text) {
  const toml::table root = toml::parse(text);
  return read_fault_settings(SettingsTable(root, ""));
}

FaultSettings read_and_check(const std::string& text) {
  FaultSettings settings = read(text);
  check_fault_settings(settings, kBatchHours, kSamplingTime);
  return settings;
}

TEST(FaultCatalogue, IdsAreStableAndNamesUnique) {
  // The ids are the labels of data sets already made: each kind keeps its number.
  const std::vector<std::pair<std::string_view, int>> expected = {
      {"input-step", 1},          {"input-ramp", 2},     {"sensor-bias", 3},
      {"sensor-drift", 4},        {"sensor-stuck", 5},   {"sensor-noise", 6},
      {"feed-pump-stuck", 7},     {"feed-pump-loss", 8}, {"cooling-valve-stuck", 9},
      {"cooling-valve-loss", 10}, {"aeration-loss", 11}, {"agitation-loss", 12},
      {"kinetic-step", 13}};
  ASSERT_EQ(fault_catalogue().size(), expected.size());
  for (const auto& [name, id] : expected) {
    const FaultKindInfo* info = find_fault_kind(name);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(fault_id(info->kind), id) << name;
    EXPECT_EQ(fault_info(info->kind).name, name);
  }
  EXPECT_EQ(find_fault_kind("sensor-bais"), nullptr);
}

TEST(FaultCatalogue, ListsEveryKindWithIdWhereItActsAndUnit) {
  const std::string text = catalogue_text();
  std::istringstream lines(text);
  std::string header;
  std::getline(lines, header);
  EXPECT_THAT(header, HasSubstr("magnitude unit"));
  for (const FaultKindInfo& info : fault_catalogue()) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    int id = 0;
    std::string name;
    fields >> id >> name;
    EXPECT_EQ(id, fault_id(info.kind));
    EXPECT_EQ(name, info.name);
    EXPECT_THAT(line, HasSubstr(std::string(info.magnitude_unit)));
    EXPECT_THAT(line, HasSubstr(std::string(info.acts_on)));
  }
  // The targets follow: every input series and every measured column is named.
  for (std::string_view input : kInputSeriesNames) EXPECT_THAT(text, HasSubstr(std::string(input)));
  EXPECT_THAT(text, HasSubstr("dissolved_oxygen"));
  EXPECT_THAT(text, HasSubstr("mux"));
}

TEST(FaultSettings, ReadsFixedFaultsWithTheirTargetsAndDefaults) {
  const FaultSettings settings = read_and_check(R"(
    [[faults]]
    kind = "sensor-bias"
    target = "co2"
    start = 100.0
    end = 200.0
    magnitude = 0.25

    [[faults]]
    kind = "feed-pump-loss"
    start = 250
    magnitude = 0.5
  )");
  ASSERT_EQ(settings.faults.size(), 2u);
  EXPECT_EQ(settings.faults[0].kind, FaultKind::kSensorBias);
  EXPECT_EQ(settings.faults[0].target, "co2");
  EXPECT_EQ(settings.faults[0].end, 200.0);
  EXPECT_EQ(settings.faults[0].magnitude, 0.25);
  // An actuator fault's target is its actuator's input; an omitted end runs to the batch end.
  EXPECT_EQ(settings.faults[1].target, "feed_rate");
  EXPECT_FALSE(settings.faults[1].end.has_value());
  EXPECT_FALSE(settings.random.has_value());
}

struct Refusal {
  std::string name;
  std::string toml;
  std::string key;      // the key the error names
  std::string message;  // a part of the message
};

class FaultRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(FaultRefusals, AreRefusedNamingTheKey) {
  const Refusal& c = GetParam();
  testing::expect_setting_refused(read_and_check, c.toml, c.key, c.message);
}

const std::string kBias = "[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co2\"\n";
const std::string kPhBias = "[[faults]]\nkind = \"sensor-bias\"\ntarget = \"ph\"\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FaultRefusals,
    ::testing::Values(
        Refusal{"UnknownKind", "[[faults]]\nkind = \"sensor-bais\"\nstart = 1\n", "faults[1].kind",
                "unknown fault kind \"sensor-bais\""},
        Refusal{"UnknownKey", kBias + "start = 1\nmagnitude = 1\nstrat = 2\n", "faults[1].strat",
                "unknown key"},
        Refusal{"UnknownSensorTarget",
                "[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co3\"\n"
                "start = 1\nmagnitude = 1\n",
                "faults[1].target", "unknown target \"co3\""},
        Refusal{"TimeIsNotMeasured",
                "[[faults]]\nkind = \"sensor-bias\"\ntarget = \"time\"\n"
                "start = 1\nmagnitude = 1\n",
                "faults[1].target", "unknown target \"time\""},
        Refusal{"UnknownInput",
                "[[faults]]\nkind = \"input-step\"\ntarget = \"co2\"\n"
                "start = 1\nmagnitude = 1\n",
                "faults[1].target", "unknown target \"co2\""},
        Refusal{"UnknownParameter",
                "[[faults]]\nkind = \"kinetic-step\"\ntarget = \"growth\"\n"
                "start = 1\nmagnitude = -20\n",
                "faults[1].target", "unknown target \"growth\""},
        Refusal{"ActuatorOnAnotherInput",
                "[[faults]]\nkind = \"aeration-loss\"\n"
                "target = \"feed_rate\"\nstart = 1\nmagnitude = 0.5\n",
                "faults[1].target", "acts on aeration only"},
        Refusal{"MissingTarget", "[[faults]]\nkind = \"sensor-drift\"\nstart = 1\nmagnitude = 1\n",
                "faults[1].target", "is missing"},
        Refusal{"NegativeFraction",
                "[[faults]]\nkind = \"feed-pump-loss\"\nstart = 1\n"
                "magnitude = -0.2\n",
                "faults[1].magnitude", "a fraction from 0 to 1"},
        Refusal{"FractionAboveOne",
                "[[faults]]\nkind = \"agitation-loss\"\nstart = 1\n"
                "magnitude = 1.5\n",
                "faults[1].magnitude", "a fraction from 0 to 1"},
        Refusal{"NegativeNoise",
                "[[faults]]\nkind = \"sensor-noise\"\ntarget = \"ph\"\n"
                "start = 1\nmagnitude = -0.1\n",
                "faults[1].magnitude", "0 or more"},
        Refusal{"ParameterDrivenToZero",
                "[[faults]]\nkind = \"kinetic-step\"\ntarget = \"mux\"\n"
                "start = 1\nmagnitude = -100\n",
                "faults[1].magnitude", "above -100"},
        Refusal{"StuckTakesNoMagnitude",
                "[[faults]]\nkind = \"sensor-stuck\"\n"
                "target = \"ph\"\nstart = 1\nmagnitude = 2\n",
                "faults[1].magnitude", "takes no magnitude"},
        Refusal{"MagnitudeMissing", kBias + "start = 1\n", "faults[1].magnitude", "is missing"},
        Refusal{"MagnitudeNotANumber", kBias + "start = 1\nmagnitude = \"big\"\n",
                "faults[1].magnitude", "must be a number"},
        Refusal{"NegativeStart", kBias + "start = -1\nmagnitude = 1\n", "faults[1].start",
                "outside the batch"},
        Refusal{"StartAfterBatch", kBias + "start = 400\nmagnitude = 1\n", "faults[1].start",
                "outside the batch"},
        Refusal{"EndAfterBatch", kBias + "start = 10\nend = 401\nmagnitude = 1\n", "faults[1].end",
                "inside the batch"},
        Refusal{"EndBeforeStart", kBias + "start = 10\nend = 5\nmagnitude = 1\n", "faults[1].end",
                "after the start"},
        Refusal{"NoSampleCovered", kBias + "start = 10.05\nend = 10.1\nmagnitude = 1\n",
                "faults[1]", "covers no sample"},
        Refusal{"Overlap",
                kBias + "start = 100\nend = 200\nmagnitude = 1\n" + kBias +
                    "start = 150\nend = 250\nmagnitude = 1\n",
                "faults[2]", "may not overlap in time"},
        // Windows touching at one instant share that sample, which can hold only one label.
        Refusal{"SharedSample",
                kBias + "start = 100\nend = 200\nmagnitude = 1\n" + kBias +
                    "start = 200\nmagnitude = 1\n",
                "faults[2]", "may not overlap in time"},
        Refusal{"RandomWithFixedOnItsTarget",
                kBias +
                    "start = 1\nmagnitude = 1\n"
                    "[random_faults]\nprobability = 0.5\nstart = [0, 100]\nduration = [10, 20]\n"
                    "[[random_faults.choices]]\nkind = \"sensor-drift\"\ntarget = \"co2\"\n"
                    "magnitude = [0.1, 0.2]\n",
                "random_faults", "on the same target"},
        // A random fault beside two fixed ones that overlap could make three at once.
        Refusal{"RandomWithOverlappingFixed",
                kBias + "start = 1\nmagnitude = 1\n" + kPhBias +
                    "start = 5\nmagnitude = 0.1\n"
                    "[random_faults]\nprobability = 0.5\nstart = [0, 100]\nduration = [10, 20]\n"
                    "[[random_faults.choices]]\nkind = \"aeration-loss\"\nmagnitude = [0.1, 0.2]\n",
                "random_faults", "at most 2 faults act at once"},
        Refusal{"ThreeAtOnce",
                kBias + "start = 100\nend = 200\nmagnitude = 1\n" + kPhBias +
                    "start = 150\nmagnitude = 0.1\n"
                    "[[faults]]\nkind = \"aeration-loss\"\nstart = 190\nend = 300\n"
                    "magnitude = 0.2\n",
                "faults[3]", "at most 2 faults act at once"},
        Refusal{"ProbabilityAboveOne",
                "[random_faults]\nprobability = 1.5\nstart = [0, 100]\n"
                "duration = [10, 20]\n[[random_faults.choices]]\nkind = \"aeration-loss\"\n"
                "magnitude = [0.1, 0.2]\n",
                "random_faults.probability", "from 0 to 1"},
        Refusal{"NoChoices",
                "[random_faults]\nprobability = 0.5\nstart = [0, 100]\n"
                "duration = [10, 20]\n",
                "random_faults.choices", "at least one"},
        Refusal{"RandomStartOutside",
                "[random_faults]\nprobability = 0.5\nstart = [0, 400]\n"
                "duration = [10, 20]\n[[random_faults.choices]]\nkind = \"aeration-loss\"\n"
                "magnitude = [0.1, 0.2]\n",
                "random_faults.start", "one sampling time before"},
        Refusal{"RandomTooShort",
                "[random_faults]\nprobability = 0.5\nstart = [0, 100]\n"
                "duration = [0, 20]\n[[random_faults.choices]]\nkind = \"aeration-loss\"\n"
                "magnitude = [0.1, 0.2]\n",
                "random_faults.duration", "at least one sampling"},
        Refusal{"RandomMagnitudeOutOfRule",
                "[random_faults]\nprobability = 0.5\n"
                "start = [0, 100]\nduration = [10, 20]\n[[random_faults.choices]]\n"
                "kind = \"aeration-loss\"\nmagnitude = [-0.1, 0.2]\n",
                "random_faults.choices[1].magnitude", "a fraction from 0 to 1"},
        Refusal{"RandomRangeReversed",
                "[random_faults]\nprobability = 0.5\nstart = [100, 0]\n"
                "duration = [10, 20]\n[[random_faults.choices]]\nkind = \"aeration-loss\"\n"
                "magnitude = [0.1, 0.2]\n",
                "random_faults.start", "low end is above high end"}),
    [](const auto& info) { return info.param.name; });

TEST(FaultSettings, ErrorsCarryTheLineOfTheKey) {
  try {
    read("# a comment\n[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co3\"\n");
    FAIL();
  } catch (const SettingError& e) {
    EXPECT_EQ(e.line, 4);
  }
}

TEST(SampleWindow, FollowsTheConsoleFaultWindow) {
  // Sample i is inside when start/step2 <= i <= end/step2: 60 h to 200 h at 0.2 h are the
  // samples 300 to 1000, the intervals starting at 59.8 h to 199.8 h.
  struct Case {
    double start;
    std::optional<double> end;
    std::size_t first, last;  // 0-based
  };
  for (const Case& c : {Case{60, 200, 299, 999}, Case{0, 10, 0, 49}, Case{0.1, 0.3, 0, 0},
                        Case{399.9, std::nullopt, 1999, 1999}, Case{100, std::nullopt, 499, 1999},
                        Case{100.1, 100.4, 500, 501}}) {
    const FaultSetting fault{FaultKind::kSensorBias, "co2", c.start, c.end, 1};
    const SampleWindow w = sample_window(fault, kSamplingTime, kSamples);
    EXPECT_EQ(w.first, c.first) << c.start;
    EXPECT_EQ(w.last, c.last) << c.start;
  }
}

TEST(FaultLabels, MarkEachFaultsWindowWithItsId) {
  const std::vector<FaultSetting> faults = {
      {FaultKind::kSensorDrift, "ph", 10, 20, 0.01},
      {FaultKind::kAerationLoss, "aeration", 30, std::nullopt, 0.5}};
  const std::vector<double> labels = fault_labels(faults, 1, 40);
  for (std::size_t k = 0; k < labels.size(); ++k) {
    const double i = static_cast<double>(k + 1);
    const double expected = (i >= 10 && i <= 20) ? 4 : (i >= 30 ? 11 : 0);
    EXPECT_EQ(labels[k], expected) << "sample " << i;
  }
}

const std::string kRandom = R"(
  [random_faults]
  probability = 0.3
  start = [50.0, 300.0]
  duration = [20.0, 200.0]
  [[random_faults.choices]]
  kind = "sensor-bias"
  target = "co2"
  magnitude = [0.1, 0.5]
  [[random_faults.choices]]
  kind = "feed-pump-stuck"
  [[random_faults.choices]]
  kind = "kinetic-step"
  target = "mux"
  magnitude = [-40, -10]
)";

// Two faults on different targets act at once: `fault` keeps the first active one in the
// list's order, `fault2` the second; a fault alone is `fault` wherever it acts.
TEST(FaultLabels, OverlappingFaultsOnDifferentTargetsCarryTwoLabels) {
  const FaultSettings settings = read_and_check(
      kBias + "start = 20\nend = 30\nmagnitude = 1\n" +
      "[[faults]]\nkind = \"sensor-drift\"\ntarget = \"ph\"\nstart = 10\nend = 25\n"
      "magnitude = 0.01\n"
      "[[faults]]\nkind = \"aeration-loss\"\nstart = 28\nend = 35\nmagnitude = 0.2\n");
  EXPECT_TRUE(faults_may_overlap(settings, kBatchHours, kSamplingTime));
  const std::vector<double> first = fault_labels(settings.faults, 1, 40);
  const std::vector<double> second = fault_labels(settings.faults, 1, 40, 1);
  for (std::size_t k = 0; k < first.size(); ++k) {
    const double i = static_cast<double>(k + 1);
    const bool bias = i >= 20 && i <= 30, drift = i >= 10 && i <= 25, air = i >= 28 && i <= 35;
    const double expected_first = bias ? 3 : drift ? 4 : air ? 11 : 0;
    const double expected_second = bias && drift ? 4 : bias && air ? 11 : 0;
    EXPECT_EQ(first[k], expected_first) << "sample " << i;
    EXPECT_EQ(second[k], expected_second) << "sample " << i;
  }
  const FaultSettings alone = read_and_check(kBias + "start = 20\nend = 30\nmagnitude = 1\n");
  EXPECT_FALSE(faults_may_overlap(alone, kBatchHours, kSamplingTime));
  // A random fault beside a fixed one on another target may overlap it.
  const FaultSettings beside = read_and_check(kPhBias + "start = 20\nmagnitude = 0.1\n" + kRandom);
  EXPECT_TRUE(faults_may_overlap(beside, kBatchHours, kSamplingTime));
}

TEST(RandomFaults, DrawsWithinTheConfiguredRanges) {
  const FaultSettings settings = read_and_check(kRandom);
  NormalGenerator stream;
  std::size_t faulty = 0;
  std::set<FaultKind> kinds;
  constexpr int kBatches = 2000;
  for (int b = 0; b < kBatches; ++b) {
    const std::vector<FaultSetting> faults = batch_faults(settings, kBatchHours, stream);
    ASSERT_LE(faults.size(), 1u);
    if (faults.empty()) continue;
    ++faulty;
    const FaultSetting& f = faults[0];
    kinds.insert(f.kind);
    EXPECT_GE(f.start, 50);
    EXPECT_LE(f.start, 300);
    EXPECT_GE(*f.end - f.start, 20 - 1e-9);
    EXPECT_LE(*f.end, std::min(f.start + 200, kBatchHours) + 1e-9);
    if (f.kind == FaultKind::kSensorBias) {
      EXPECT_GE(f.magnitude, 0.1);
      EXPECT_LE(f.magnitude, 0.5);
    } else if (f.kind == FaultKind::kKineticStep) {
      EXPECT_GE(f.magnitude, -40);
      EXPECT_LE(f.magnitude, -10);
    }
    EXPECT_FALSE(sample_window(f, kSamplingTime, kSamples).empty());
  }
  // 2000 batches at p = 0.3: the count is binomial with sd ~ 20.5; 5 sd either way.
  EXPECT_NEAR(static_cast<double>(faulty), 0.3 * kBatches, 5 * 20.5);
  EXPECT_EQ(kinds.size(), 3u);
}

TEST(RandomFaults, SameStreamSameFaultsAndFixedDrawCount) {
  const FaultSettings settings = read_and_check(kRandom);
  NormalGenerator a, b;
  for (int n = 0; n < 50; ++n) {
    const auto fa = batch_faults(settings, kBatchHours, a);
    const auto fb = batch_faults(settings, kBatchHours, b);
    ASSERT_EQ(fa.size(), fb.size());
    if (!fa.empty()) {
      EXPECT_EQ(fault_json(fa[0], kBatchHours), fault_json(fb[0], kBatchHours));
    }
  }
  // Whatever a batch draws, the stream moves by the same count: a probability of 0 and of 1
  // leave the stream at the same place.
  FaultSettings never = settings, always = settings;
  never.random->probability = 0;
  always.random->probability = 1;
  NormalGenerator x, y;
  EXPECT_TRUE(batch_faults(never, kBatchHours, x).empty());
  EXPECT_EQ(batch_faults(always, kBatchHours, y).size(), 1u);
  EXPECT_EQ(x.next(), y.next());
}

TEST(FaultJson, ListsKindTargetWindowAndMagnitude) {
  const FaultSetting fault{FaultKind::kSensorBias, "co2", 100, std::nullopt, 0.25};
  const nlohmann::json json = fault_json(fault, kBatchHours);
  EXPECT_EQ(json["kind"], "sensor-bias");
  EXPECT_EQ(json["id"], 3);
  EXPECT_EQ(json["target"], "co2");
  EXPECT_EQ(json["start"], 100.0);
  EXPECT_EQ(json["end"], kBatchHours);
  EXPECT_EQ(json["magnitude"], 0.25);
  const FaultSetting stuck{FaultKind::kSensorStuck, "ph", 1, 2, 0};
  EXPECT_TRUE(fault_json(stuck, kBatchHours)["magnitude"].is_null());
}

TEST(SensorFaultColumns, CoverFixedAndRandomSensorTargets) {
  const FaultSettings fixed = read(kBias +
                                   "start = 1\nmagnitude = 1\n[[faults]]\n"
                                   "kind = \"aeration-loss\"\nstart = 2\nmagnitude = 0.1\n");
  EXPECT_EQ(sensor_fault_columns(fixed), std::vector<std::size_t>{10});
  EXPECT_EQ(sensor_fault_columns(read(kRandom)), std::vector<std::size_t>{10});
}

}  // namespace
}  // namespace kelvora::campaign
