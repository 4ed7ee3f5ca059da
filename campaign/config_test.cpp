#include "campaign/config.h"
#include "campaign/scenario.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <string>
#include <vector>

#include "app/defaults.h"
#include "campaign/batch.h"
#include "campaign/config_schema.h"
#include "runtime/console.h"

namespace kelvora::campaign {
namespace {

// The typed configuration the console program builds when the three questions without a
// default are answered 400, 0.2 and 1 (PID) and Enter is pressed everywhere else.
BatchConfig console_defaults() {
  ScriptedConsole quiet({});
  ScriptedConsole gap({""});
  const std::vector<Value> inputs = {defaults(quiet, Value::scalar(2)),
                                     defaults(quiet, Value::scalar(4)),
                                     Value::scalar(0.2),
                                     Value::scalar(400),
                                     defaults(quiet, Value::scalar(6)),
                                     defaults(gap, Value::scalar(8)),
                                     defaults(quiet, Value::scalar(10)),
                                     Value::scalar(0),
                                     Value::scalar(0),
                                     Value::scalar(1),
                                     Value::row({1, 1, 0.0001})};
  return batch_config(inputs, true);
}

void expect_same_batch(const BatchConfig& a, const BatchConfig& b) {
  EXPECT_EQ(a.y0, b.y0);
  EXPECT_EQ(a.inputs1, b.inputs1);
  EXPECT_EQ(a.step2, b.step2);
  EXPECT_EQ(a.tt, b.tt);
  const auto& ta = a.temperature;
  const auto& tb = b.temperature;
  EXPECT_EQ(std::vector<double>({ta.tempflag, ta.Kcc, ta.ti_c, ta.td_c, ta.Kch, ta.ti_h, ta.td_h}),
            std::vector<double>({tb.tempflag, tb.Kcc, tb.ti_c, tb.td_c, tb.Kch, tb.ti_h, tb.td_h}));
  const auto& pa = a.ph;
  const auto& pb = b.ph;
  EXPECT_EQ(std::vector<double>(
                {pa.phflag, pa.Kca, pa.ti_a, pa.td_a, pa.Kcb, pa.ti_b, pa.td_b, pa.a_gap}),
            std::vector<double>(
                {pb.phflag, pb.Kca, pb.ti_a, pb.td_a, pb.Kcb, pb.ti_b, pb.td_b, pb.a_gap}));
  const auto& fa = a.fault;
  const auto& fb = b.fault;
  EXPECT_EQ(
      std::vector<double>({fa.f1, fa.varno, fa.ftype, fa.mag_step, fa.mag_ramp, fa.start, fa.end}),
      std::vector<double>({fb.f1, fb.varno, fb.ftype, fb.mag_step, fb.mag_ramp, fb.start, fb.end}));
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.has_profile_step, b.has_profile_step);
  ASSERT_TRUE(a.prof && b.prof);
  EXPECT_EQ(std::vector<double>({a.prof->j2, a.prof->g1, a.prof->cf1}),
            std::vector<double>({b.prof->j2, b.prof->g1, b.prof->cf1}));
}

TEST(Config, TheDefaultsAreTheConsoleProgramsDefaults) {
  expect_same_batch(parse_config("", "empty.toml").batch, console_defaults());
  expect_same_batch(parse_config(defaults_toml(), "defaults.toml").batch, console_defaults());
}

TEST(Config, KineticsSetTheModelParametersByName) {
  const CampaignConfig standard = parse_config("", "empty.toml");
  EXPECT_EQ(kinetics_of(standard.effective).mux, kStandardModelParameters.mux);
  EXPECT_EQ(kinetics_of(standard.effective).kdd, kStandardModelParameters.kdd);
  const CampaignConfig config =
      parse_config("[kinetics]\nmux = 0.1\nkx = 0.2\na9_heating = 7e5\n", "k.toml");
  const ModelParameters p = kinetics_of(config.effective);
  EXPECT_EQ(p.mux, 0.1);
  EXPECT_EQ(p.kx, 0.2);
  EXPECT_EQ(p.a9_heating, 7e5);
  EXPECT_EQ(p.mup, kStandardModelParameters.mup);
  // Printed with every parameter, and read back to the same values.
  const std::string text = effective_toml(config);
  EXPECT_NE(text.find("[kinetics]"), std::string::npos);
  EXPECT_NE(text.find("mux = 0.1 "), std::string::npos) << text;
  EXPECT_NE(defaults_toml().find("kdd = 1e+33"), std::string::npos);
  EXPECT_EQ(kinetics_of(parse_config(text, "again.toml").effective).kx, 0.2);
}

// Every commented example block of the defaults, uncommented, is a configuration the
// program takes, and all the scenario tables have one.
TEST(Config, TheDefaultsCommentedExamplesAreConfigurationsThatWork) {
  const std::string text = defaults_toml();
  std::vector<std::string> blocks(1);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A block starts at a commented table header and runs to the next blank line.
    const bool starts = line.starts_with("# [") && blocks.back().empty();
    const bool goes_on = line.starts_with("# ") && !blocks.back().empty();
    if (starts || goes_on) {
      blocks.back() += line.substr(2) + "\n";
    } else if (line.empty() && !blocks.back().empty()) {
      blocks.emplace_back();
    }
  }
  std::set<std::string> tables;
  for (const std::string& block : blocks) {
    if (block.empty()) continue;
    SCOPED_TRACE(block);
    const CampaignConfig config = parse_config(block, "example.toml");
    for (std::string_view name : kScenarioTables) {
      if (config.effective.contains(name)) tables.insert(std::string(name));
    }
  }
  EXPECT_EQ(tables, std::set<std::string>(kScenarioTables.begin(), kScenarioTables.end()));
}

TEST(Config, ScenarioNumbersAreEchoedInTheirShortestText) {
  const CampaignConfig config = parse_config(
      "[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co2\"\nstart = 100\nmagnitude = 0.05\n"
      "[measurements]\nsd = { temperature = 0.1, ph = 0.01 }\n",
      "a.toml");
  const std::string text = effective_toml(config);
  EXPECT_NE(text.find("magnitude = 0.05\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sd = { ph = 0.01, temperature = 0.1 }"), std::string::npos) << text;
  EXPECT_NE(text.find("start = 100\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("0000000"), std::string::npos) << text;
  const CampaignConfig again = parse_config(text, "effective.toml");
  EXPECT_EQ(again.effective, config.effective);
}

TEST(Config, TheEffectiveConfigurationReadsBackToItself) {
  toml::table table =
      parse_toml("[batch]\ntime = 120\n[ph_control]\ncontroller = \"on-off\"\n", "a.toml");
  apply_set(table, "input_fault.enabled=true");
  apply_set(table, "initial.ph = 5.25");
  const CampaignConfig config = make_config(table);
  const std::string text = effective_toml(config);
  const CampaignConfig again = parse_config(text, "effective.toml");
  EXPECT_EQ(effective_toml(again), text);
  EXPECT_EQ(again.effective, config.effective);
  expect_same_batch(again.batch, config.batch);
  EXPECT_NE(text.find("time = 120.0"), std::string::npos) << text;
  EXPECT_NE(text.find("ph = 5.25"), std::string::npos) << text;
  EXPECT_EQ(effective_json(config)["batch"]["time"], 120.0);
  EXPECT_EQ(effective_json(config)["input_fault"]["enabled"], true);
}

TEST(Config, NamedChoicesBecomeTheConsolesCodes) {
  struct Case {
    const char* assignment;
    double (*read)(const BatchConfig&);
    double expected;
  };
  const Case cases[] = {
      {"input_fault.variable=aeration", [](const BatchConfig& c) { return c.fault.varno; }, 1},
      {"input_fault.variable=temperature_setpoint",
       [](const BatchConfig& c) { return c.fault.varno; }, 6},
      {"input_fault.type=ramp", [](const BatchConfig& c) { return c.fault.ftype; }, 0},
      {"feed_profile.shape=exponential", [](const BatchConfig& c) { return c.prof->g1; }, 0},
      {"feed_profile.enabled=false", [](const BatchConfig& c) { return c.prof->j2; }, 0},
      {"temperature_control.closed_loop=false",
       [](const BatchConfig& c) { return c.temperature.tempflag; }, 0},
      {"ph_control.closed_loop=false", [](const BatchConfig& c) { return c.ph.phflag; }, 0},
      {"ph_control.controller=on-off",
       [](const BatchConfig& c) { return c.type == PhControllerType::kOnOff ? 1.0 : 0.0; }, 1},
      {"ph_control.controller=\"pid\"",
       [](const BatchConfig& c) { return c.type == PhControllerType::kPid ? 1.0 : 0.0; }, 1},
      {"batch.time=60", [](const BatchConfig& c) { return c.tt; }, 60},
      {"initial.volume=1e2", [](const BatchConfig& c) { return c.y0[4]; }, 100},
      // An integer beyond 2^53 takes the nearest double.
      {"initial.volume=9007199254740993", [](const BatchConfig& c) { return c.y0[4]; },
       9007199254740992.0},
  };
  for (const Case& c : cases) {
    toml::table table;
    apply_set(table, c.assignment);
    EXPECT_EQ(c.read(make_config(table).batch), c.expected) << c.assignment;
  }
}

struct RefusalCase {
  const char* what;
  const char* text;                      // the configuration file
  std::vector<const char*> assignments;  // --set, in order
  std::vector<const char*> message;      // pieces the message must hold
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.what;
}

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, NameTheSourceTheKeyAndWhatIsAllowed) {
  const RefusalCase& c = GetParam();
  try {
    toml::table table = parse_toml(c.text, "case.toml");
    for (const char* assignment : c.assignments) apply_set(table, assignment);
    make_config(table);
    FAIL() << c.what << ": accepted";
  } catch (const ConfigError& e) {
    for (const char* piece : c.message) {
      EXPECT_NE(std::string(e.what()).find(piece), std::string::npos)
          << c.what << ": \"" << e.what() << "\" lacks \"" << piece << "\"";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    testing::Values(
        RefusalCase{"unknown model parameter",
                    "[kinetics]\nmux = 0.1\nmu = 3\n",
                    {},
                    {"case.toml:3:", "kinetics.mu", "unknown key", "mux, kx"}},
        RefusalCase{"negative rate",
                    "[kinetics]\n\nmux = -0.1\n",
                    {},
                    {"case.toml:3:", "kinetics.mux", "0 or more", "-0.1"}},
        RefusalCase{
            "zero divisor", "[kinetics]\nki = 0\n", {}, {"case.toml:2:", "kinetics.ki", "above 0"}},
        RefusalCase{"unknown key",
                    "[batch]\ntime = 60\ntme = 3\n",
                    {},
                    {"case.toml:3:", "batch.tme", "unknown key", "time, sampling"}},
        RefusalCase{"unknown table",
                    "\n[batches]\ntime = 60\n",
                    {},
                    {"case.toml:2:", "batches", "unknown table"}},
        RefusalCase{"value where a table belongs",
                    "batch = 3\n",
                    {},
                    {"case.toml:1:", "batch", "must be a table"}},
        RefusalCase{"string for a number",
                    "[initial]\nvolume = \"100\"\n",
                    {},
                    {"case.toml:2:", "initial.volume", "finite number", "not a string"}},
        RefusalCase{"number for a boolean",
                    "[feed_profile]\nenabled = 1\n",
                    {},
                    {"case.toml:2:", "feed_profile.enabled", "true or false", "not a number"}},
        RefusalCase{"unknown choice",
                    "[ph_control]\ncontroller = \"PID\"\n",
                    {},
                    {"case.toml:2:", "ph_control.controller", "\"pid\", \"on-off\"", "\"PID\""}},
        RefusalCase{"not a number",
                    "[inputs]\naeration = nan\n",
                    {},
                    {"case.toml:2:", "inputs.aeration", "finite", "not NaN"}},
        RefusalCase{"infinite",
                    "[initial]\nvolume = -inf\n",
                    {},
                    {"case.toml:2:", "initial.volume", "finite", "not -Inf"}},
        RefusalCase{"negative time",
                    "[batch]\ntime = -4\n",
                    {},
                    {"case.toml:2:", "batch.time", "above 0", "-4"}},
        RefusalCase{"sampling under the output step",
                    "[batch]\nsampling = 0.005\n",
                    {},
                    {"case.toml:2:", "batch.sampling", "0.01 h"}},
        RefusalCase{"more intervals than memory holds",
                    "[batch]\ntime = 1e12\n",
                    {},
                    {"case.toml:2:", "batch.time"}},
        RefusalCase{"negative feed under a profile",
                    "[inputs]\nfeed_rate = -0.1\n",
                    {},
                    {"case.toml:2:", "inputs.feed_rate"}},
        RefusalCase{"syntax error", "[batch\n", {}, {"case.toml:1:"}},
        RefusalCase{"--set of a string for a number",
                    "",
                    {"batch.time=abc"},
                    {"--set batch.time=abc", "batch.time", "not a string"}},
        RefusalCase{"--set without a value", "", {"batch.time"}, {"--set batch.time", "KEY=VALUE"}},
        RefusalCase{"--set without a key", "", {"=4"}, {"KEY=VALUE"}},
        RefusalCase{"--set through a value",
                    "",
                    {"batch.time=60", "batch.time.x=1"},
                    {"batch.time is a value"}},
        RefusalCase{"--set of an unknown key",
                    "",
                    {"batch.duration=60"},
                    {"--set batch.duration=60", "unknown key"}},
        RefusalCase{"--set of an unknown table",
                    "",
                    {"batches.time=60"},
                    {"--set batches.time=60", "unknown table"}},
        RefusalCase{"input fault ending before it starts",
                    "[batch]\ntime = 300\n[input_fault]\nenabled = true\nstart = 200\nend = 60\n",
                    {},
                    {"case.toml:6:", "input_fault.end", "after the start (200 h)"}},
        RefusalCase{"input fault starting after the batch",
                    "[batch]\ntime = 100\n[input_fault]\nenabled = true\nstart = 150\n",
                    {},
                    {"case.toml:5:", "input_fault.start", "outside the batch (0 to 100 h)"}},
        RefusalCase{"negative biomass",
                    "[initial]\nbiomass = -1\n",
                    {},
                    {"case.toml:2:", "initial.biomass", "0 or more", "not -1"}},
        RefusalCase{"negative substrate through --set",
                    "",
                    {"initial.substrate=-0.5"},
                    {"initial.substrate", "0 or more", "not -0.5"}},
        RefusalCase{"an empty vessel",
                    "[initial]\nvolume = 0\n",
                    {},
                    {"case.toml:2:", "initial.volume", "above 0", "not 0"}},
        RefusalCase{"a batch shorter than its sampling time",
                    "[batch]\ntime = 100\nsampling = 200\n",
                    {},
                    {"case.toml:3:", "batch.sampling", "at least one sampling time"}},
        RefusalCase{"a [[faults]] window past the batch, with its line",
                    "[batch]\ntime = 100\n\n[[faults]]\nkind = \"sensor-bias\"\ntarget = \"co2\"\n"
                    "start = 30.0\nend = 800.0\nmagnitude = 1.0\n",
                    {},
                    {"case.toml:8:", "faults[1].end", "inside the batch"}},
        RefusalCase{"rule between a file value and a --set value",
                    "[batch]\ntime = 100\n",
                    {"batch.sampling=0.001"},
                    {"--set batch.sampling=0.001", "batch.sampling"}}));

// The console refuses a batch too short for the excitation's smoothing filter; a
// configuration's short batch (a debugging run, a curriculum's first episodes) runs on the
// excitation of the shortest batch the filter accepts, cut to its length.
TEST(Config, ShortBatchesRunOnAStretchedExcitation) {
  for (const char* hours : {"0.2", "20", "40"}) {
    SCOPED_TRACE(hours);
    const CampaignConfig config =
        parse_config(std::string("[batch]\ntime = ") + hours + "\n", "case.toml");
    EXPECT_TRUE(config.batch.stretch_excitation);
    const BatchRun run = simulate_batch(config, 1, 0);
    ASSERT_TRUE(run.ok) << run.reason;
    EXPECT_EQ(run.table.rows, static_cast<std::size_t>(std::stod(hours) / 0.2 + 0.5));
  }
}

TEST(Config, AVeryLongValueIsCutInTheMessage) {
  const std::string huge(1 << 20, 'x');
  for (const std::string& assignment :
       {"input_fault.variable=" + huge, "batch." + huge + "=1", huge}) {
    try {
      toml::table table;
      apply_set(table, assignment);
      make_config(table);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_LT(std::string(e.what()).size(), 400u) << std::string(e.what()).substr(0, 400);
      EXPECT_NE(std::string(e.what()).find("characters)"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelvora::campaign
