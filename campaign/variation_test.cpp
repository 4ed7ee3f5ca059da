#include "campaign/variation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "campaign/testing_campaign.h"

namespace kelvora::campaign {
namespace {

using ::testing::HasSubstr;

std::vector<VariationSetting> read(const std::string& text) {
  const toml::table root = toml::parse(text);
  return read_variation_settings(SettingsTable(*root["variation"].as_table(), "variation"));
}

TEST(VariationSettings, ReadsNestedAndQuotedKeysInKeyOrder) {
  const std::vector<VariationSetting> s = read(R"(
    [variation]
    initial.biomass = { normal = [0.0, 0.01], clip = [0.05, 0.2] }
    "kinetics.mux" = { uniform = [-0.05, 0.05], relative = true }
    inputs.aeration = { uniform = [-0.5, 0.5] }
  )");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].target, "initial.biomass");
  EXPECT_EQ(s[0].spread, Spread::kNormal);
  EXPECT_EQ(s[0].parameters, (std::array<double, 2>{0.0, 0.01}));
  EXPECT_EQ(s[0].clip, (std::array<double, 2>{0.05, 0.2}));
  EXPECT_EQ(s[1].target, "inputs.aeration");
  EXPECT_EQ(s[2].target, "kinetics.mux");
  EXPECT_TRUE(s[2].relative);
  EXPECT_EQ(s[2].spread, Spread::kUniform);
}

TEST(VariationSettings, RefusesBadEntriesNamingTheKey) {
  struct Case {
    std::string toml, key, message;
  };
  const std::vector<Case> cases = {
      {"[variation]\na = 1\n", "variation.a", "must be a table"},
      {"[variation]\na = { uniform = [1, 0] }\n", "variation.a.uniform", "above high end"},
      {"[variation]\na = { normal = [0, -1] }\n", "variation.a.normal", "0 or more"},
      {"[variation]\na = { normal = [0, 1], uniform = [0, 1] }\n", "variation.a.normal",
       "not both"},
      {"[variation]\na = { normal = [0, 1, 2] }\n", "variation.a.normal", "pair of numbers"},
      {"[variation]\na = { normal = [0, 1], clip = [2, 1] }\n", "variation.a.clip",
       "above high end"},
      {"[variation]\na = { normal = [0, 1], sd = 2 }\n", "variation.a.sd", "unknown key"},
      {"[variation]\na = { normal = [0, 1], relative = \"yes\" }\n", "variation.a.relative",
       "true or false"},
  };
  for (const Case& c : cases) testing::expect_setting_refused(read, c.toml, c.key, c.message);
}

TEST(VariationSettings, RefusesTargetsTheBatchCannotVary) {
  const std::vector<VariationSetting> s =
      read("[variation]\ninitial.biomas = { normal = [0, 1] }\n");
  try {
    check_variation_targets(
        s, [](std::string_view key) { return key == "initial.biomass"; }, "initial.biomass");
    FAIL();
  } catch (const SettingError& e) {
    EXPECT_EQ(e.key, "variation.initial.biomas");
    EXPECT_EQ(e.line, 2);
    EXPECT_THAT(e.what(), HasSubstr("allowed: initial.biomass"));
  }
}

TEST(UniformDraw, IsUniformOnTheOpenUnitInterval) {
  NormalGenerator stream;
  constexpr int kDraws = 100000;
  std::array<int, 10> bins{};
  for (int n = 0; n < kDraws; ++n) {
    const double u = uniform_draw(stream);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
    ++bins[static_cast<std::size_t>(u * 10)];
  }
  // Each bin holds 10000 +- 95 (binomial sd); 5 sd either way.
  for (int count : bins) EXPECT_NEAR(count, kDraws / 10, 5 * 95);
}

struct Moments {
  double mean = 0, sd = 0, min = INFINITY, max = -INFINITY;
};

Moments moments_of(const VariationSetting& setting, double configured, int draws) {
  NormalGenerator stream;
  std::vector<double> values(static_cast<std::size_t>(draws));
  Moments m;
  for (double& x : values) {
    x = varied_value(setting, configured, stream);
    m.mean += x / draws;
    m.min = std::min(m.min, x);
    m.max = std::max(m.max, x);
  }
  for (double x : values) m.sd += (x - m.mean) * (x - m.mean) / (draws - 1);
  m.sd = std::sqrt(m.sd);
  return m;
}

TEST(VariedValue, HasTheConfiguredMoments) {
  // 20000 draws with a fixed stream: the sample mean is within 5 standard errors of the
  // configured mean, the sample sd within 5% of the configured sd.
  constexpr int kDraws = 20000;
  struct Case {
    std::string name;
    VariationSetting setting;
    double configured;
    double mean, sd;
  };
  const double uniform_sd = 1.0 / std::sqrt(12.0);
  const std::vector<Case> cases = {
      {"normal offset", {"x", Spread::kNormal, {0.5, 2.0}, false, std::nullopt, 0}, 10, 10.5, 2.0},
      {"uniform offset",
       {"x", Spread::kUniform, {-1, 3}, false, std::nullopt, 0},
       10,
       11,
       4 * uniform_sd},
      {"relative normal",
       {"x", Spread::kNormal, {0, 0.1}, true, std::nullopt, 0},
       0.092,
       0.092,
       0.0092},
      {"relative uniform",
       {"x", Spread::kUniform, {-0.2, 0.2}, true, std::nullopt, 0},
       50,
       50,
       20 * uniform_sd},
  };
  for (const Case& c : cases) {
    const Moments m = moments_of(c.setting, c.configured, kDraws);
    EXPECT_NEAR(m.mean, c.mean, 5 * c.sd / std::sqrt(kDraws)) << c.name;
    EXPECT_NEAR(m.sd, c.sd, 0.05 * c.sd) << c.name;
    if (c.setting.spread == Spread::kUniform) {
      const double scale = c.setting.relative ? c.configured : 1;
      EXPECT_GE(m.min, c.configured + scale * c.setting.parameters[0]) << c.name;
      EXPECT_LE(m.max, c.configured + scale * c.setting.parameters[1]) << c.name;
    }
  }
}

TEST(VariedValue, ClipHoldsTheValueInsideItsRange) {
  const VariationSetting setting{
      "x", Spread::kNormal, {0, 1}, false, std::array<double, 2>{-0.5, 0.5}, 0};
  const Moments m = moments_of(setting, 0, 5000);
  EXPECT_EQ(m.min, -0.5);
  EXPECT_EQ(m.max, 0.5);
}

TEST(ApplyVariation, RecordsTheAppliedValuesAndRepeatsWithTheSameStream) {
  const std::vector<VariationSetting> settings = {
      {"initial.biomass", Spread::kNormal, {0, 0.01}, false, std::nullopt, 0},
      {"inputs.aeration", Spread::kUniform, {-0.5, 0.5}, false, std::nullopt, 0},
  };
  auto run = [&](std::map<std::string, double>& config) {
    NormalGenerator stream;
    return apply_variation(
        settings, [&](std::string_view key) { return config.at(std::string(key)); },
        [&](std::string_view key, double value) { config.at(std::string(key)) = value; }, stream);
  };
  std::map<std::string, double> first = {{"initial.biomass", 0.1}, {"inputs.aeration", 8.6}};
  std::map<std::string, double> second = first;
  const std::vector<VariationDraw> a = run(first);
  const std::vector<VariationDraw> b = run(second);
  ASSERT_EQ(a.size(), 2u);
  for (std::size_t n = 0; n < a.size(); ++n) {
    // The recorded value is the value now in the configuration, drawn around the old one.
    EXPECT_EQ(a[n].value, first.at(a[n].target));
    EXPECT_EQ(a[n].value, b[n].value);
    EXPECT_NE(a[n].value, a[n].configured);
  }
  EXPECT_EQ(a[0].configured, 0.1);
  EXPECT_EQ(a[1].configured, 8.6);
  EXPECT_NEAR(a[1].value, 8.6, 0.5);
  const nlohmann::json json = variation_json(a);
  EXPECT_EQ(json["inputs.aeration"]["value"], a[1].value);
  EXPECT_EQ(json["initial.biomass"]["configured"], 0.1);
}

}  // namespace
}  // namespace kelvora::campaign
