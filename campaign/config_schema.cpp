#include "campaign/config_schema.h"

#include <cmath>

#include <algorithm>

#include "campaign/faults.h"
#include "sim/model_parameter_names.h"

namespace kelvora::campaign {
namespace {

double number(const SettingValue& v) {
  return std::get<double>(v);
}
double flag(const SettingValue& v) {
  return std::get<bool>(v) ? 1 : 0;
}
const std::string& text(const SettingValue& v) {
  return std::get<std::string>(v);
}

// The input series a fault of the entry form may name, in the row order of the excitation
// (and of `varno`, which counts from 1).
const std::vector<std::string_view> kInputNames(kInputSeriesNames.begin(),
                                                kInputSeriesNames.end());

double input_row(const SettingValue& v) {
  return static_cast<double>(input_series(text(v)).value() + 1);  // a checked choice
}

Section batch_section() {
  return {"batch",
          "Length and sampling of a batch.",
          {
              {"time",
               "simulation time, h",
               400.0,
               Rule::kPositive,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.tt = number(v); }},
              {"sampling",
               "sampling time, h; at least the solver's output step of 0.01 h",
               0.2,
               Rule::kPositive,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.step2 = number(v); }},
          }};
}

Section initial_section() {
  // The ninth state, the generated heat, always starts at 0 and is not configurable.
  return {"initial",
          "Initial state of the broth.",
          {
              {"substrate",
               "substrate concentration, g/L",
               15.0,
               Rule::kNonNegative,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[0] = number(v); }},
              {"dissolved_oxygen",
               "dissolved oxygen concentration, mmole/L",
               1.16,
               Rule::kNonNegative,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[1] = number(v); }},
              {"biomass",
               "biomass concentration, g/L",
               0.1,
               Rule::kNonNegative,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[2] = number(v); }},
              {"penicillin",
               "penicillin concentration, g/L",
               0.0,
               Rule::kNonNegative,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[3] = number(v); }},
              {"volume",
               "culture volume, L",
               100.0,
               Rule::kPositive,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[4] = number(v); }},
              {"co2",
               "CO2 concentration, mmole/L",
               0.5,
               Rule::kNonNegative,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[5] = number(v); }},
              {"ph",
               "pH",
               5.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[6] = number(v); }},
              {"temperature",
               "temperature, K",
               298.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.y0[7] = number(v); }},
          }};
}

Section inputs_section() {
  return {"inputs",
          "Nominal process inputs and set points; the excitation wanders around them.",
          {
              {"aeration",
               "aeration rate, L/h",
               8.6,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.inputs1[0] = number(v); }},
              {"agitator_power",
               "agitator power, W",
               30.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.inputs1[1] = number(v); }},
              {"feed_rate",
               "substrate feed rate, L/h",
               0.0426,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.inputs1[2] = number(v); }},
              {"feed_temperature",
               "substrate feed temperature, K",
               296.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.inputs1[3] = number(v); }},
              {"ph_setpoint",
               "pH set point",
               5.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.inputs1[4] = number(v); }},
              {"temperature_setpoint",
               "temperature set point, K",
               298.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.inputs1[5] = number(v); }},
          }};
}

Section temperature_section() {
  return {"temperature_control",
          "Temperature loop: PID on cooling water, or on heating water 1 K or more below the "
          "set point.",
          {
              {"closed_loop",
               "true: closed loop; false: no heating or cooling water",
               true,
               Rule::kBoolean,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.temperature.tempflag = flag(v); }},
              {"cooling_gain",
               "controller gain for cooling",
               70.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.temperature.Kcc = number(v); }},
              {"cooling_integral_time",
               "integral constant for cooling, h",
               0.5,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.temperature.ti_c = number(v); }},
              {"cooling_derivative_time",
               "derivative constant for cooling, h",
               1.6,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.temperature.td_c = number(v); }},
              {"heating_gain",
               "controller gain for heating",
               5.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.temperature.Kch = number(v); }},
              {"heating_integral_time",
               "integral constant for heating, h",
               0.8,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.temperature.ti_h = number(v); }},
              {"heating_derivative_time",
               "derivative constant for heating, h",
               0.05,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.temperature.td_h = number(v); }},
          }};
}

Section ph_section() {
  return {"ph_control",
          "pH loop: acid and base flows, PID or on-off.",
          {
              {"controller",
               "controller type",
               std::string("pid"),
               Rule::kChoice,
               {"pid", "on-off"},
               [](BatchConfig& c, const SettingValue& v) {
                 c.type = text(v) == "pid" ? PhControllerType::kPid : PhControllerType::kOnOff;
               }},
              {"closed_loop",
               "true: closed loop; false: open loop, no acid or base recorded",
               true,
               Rule::kBoolean,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.phflag = flag(v); }},
              {"acid_gain",
               "controller gain for acid flow",
               0.0001,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.Kca = number(v); }},
              {"acid_integral_time",
               "integral constant for acid flow, h",
               8.4,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.ti_a = number(v); }},
              {"acid_derivative_time",
               "derivative constant for acid flow, h",
               0.125,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.td_a = number(v); }},
              {"base_gain",
               "controller gain for base flow",
               0.0008,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.Kcb = number(v); }},
              {"base_integral_time",
               "integral constant for base flow, h",
               4.2,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.ti_b = number(v); }},
              {"base_derivative_time",
               "derivative constant for base flow, h",
               0.2625,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.td_b = number(v); }},
              {"acid_setpoint_gap",
               "set point gap for acid flow, pH units",
               0.05,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.ph.a_gap = number(v); }},
          }};
}

Section feed_section() {
  return {
      "feed_profile",
      "Glucose feed profile laid over the excited feed rate.",
      {
          {"enabled",
           "true: shape the feed rate; false: the excited feed rate as it is",
           true,
           Rule::kBoolean,
           {},
           [](BatchConfig& c, const SettingValue& v) { c.prof->j2 = flag(v); }},
          {"shape",
           "profile shape",
           std::string("ramp"),
           Rule::kChoice,
           {"ramp", "exponential"},
           [](BatchConfig& c, const SettingValue& v) { c.prof->g1 = text(v) == "ramp" ? 1 : 0; }},
          {"constant",
           "ramp slope, L/h per h, or exponential rate constant, 1/h",
           0.0001,
           Rule::kFinite,
           {},
           [](BatchConfig& c, const SettingValue& v) { c.prof->cf1 = number(v); }},
      }};
}

Section input_fault_section() {
  return {"input_fault",
          "A step or ramp fault on one input series over a time window.",
          {
              {"enabled",
               "true: impose the fault",
               false,
               Rule::kBoolean,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.fault.f1 = flag(v); }},
              {"variable", "input series that receives the fault", std::string("feed_rate"),
               Rule::kChoice, kInputNames,
               [](BatchConfig& c, const SettingValue& v) { c.fault.varno = input_row(v); }},
              {"type",
               "fault type",
               std::string("step"),
               Rule::kChoice,
               {"step", "ramp"},
               [](BatchConfig& c, const SettingValue& v) {
                 c.fault.ftype = text(v) == "step" ? 1 : 0;
               }},
              {"step_magnitude",
               "step size, signed percent of the input's value",
               -30.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.fault.mag_step = number(v); }},
              {"ramp_slope",
               "ramp slope, signed, per hour of the window",
               -0.005,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.fault.mag_ramp = number(v); }},
              {"start",
               "introduction time, h",
               60.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.fault.start = number(v); }},
              {"end",
               "termination time, h",
               200.0,
               Rule::kFinite,
               {},
               [](BatchConfig& c, const SettingValue& v) { c.fault.end = number(v); }},
          }};
}

Rule rule_of(ParameterDomain domain) {
  switch (domain) {
    case ParameterDomain::kPositive:
      return Rule::kPositive;
    case ParameterDomain::kNonNegative:
      return Rule::kNonNegative;
    case ParameterDomain::kAny:
      break;
  }
  return Rule::kFinite;
}

// Every parameter of the model by its name, defaulting to the standard set. The values live
// in the effective table, not in the typed batch: the scenario's draw reads them
// (kinetics_of) as the base that variation and process faults change.
Section kinetics_section() {
  Section section{"kinetics", "Parameters of the model (kinetics, yields, heat transfer).", {}};
  for (const NamedModelParameter& parameter : kModelParameterNames) {
    section.settings.push_back({parameter.name, parameter.meaning,
                                kStandardModelParameters.*(parameter.field),
                                rule_of(parameter.domain),
                                {},
                                [](BatchConfig&, const SettingValue&) {}});
  }
  return section;
}

// The plant's limits (sim/plant_limits.h): each capacity's default is the nominal batch's
// peak use times a margin, so a normal batch never reaches one.
template <double ActuatorCapacities::*field>
void set_capacity(BatchConfig& c, const SettingValue& v) {
  c.plant.capacity.*field = number(v);
}

template <double ActuatorCapacities::*field>
Setting capacity(std::string_view key, std::string_view comment) {
  return {key, comment, kActuatorCapacities.*field, Rule::kPositive, {}, &set_capacity<field>};
}

Section plant_section() {
  return {"plant",
          "Plant limits: what each actuator can deliver, and the trip system. Off, the loops "
          "follow the console program's laws and nothing trips.",
          {
              {"capacities",
               "true: the loops saturate at the capacities below (with anti-windup), and so "
               "does what reaches the vessel",
               true,
               Rule::kBoolean,
               {},
               [](BatchConfig& b, const SettingValue& v) { b.plant.capacities = std::get<bool>(v); }},
              {"interlocks",
               "true: a batch whose broth leaves its safe range (temperature, pH, volume) is "
               "shut down there, status \"shutdown\"",
               true,
               Rule::kBoolean,
               {},
               [](BatchConfig& b, const SettingValue& v) { b.plant.interlocks = std::get<bool>(v); }},
              capacity<&ActuatorCapacities::cold_water_flow>(
                  "cold_water_flow",
                  "cold-water valve, L/h; 2.2 x the nominal batch's peak cooling flow"),
              capacity<&ActuatorCapacities::hot_water_flow>(
                  "hot_water_flow", "hot-water valve, L/h; heats as fast as the cold valve at capacity cools"),
              capacity<&ActuatorCapacities::acid_flow>("acid_flow",
                                                       "acid pump, L/h; the pH law's own limit"),
              capacity<&ActuatorCapacities::base_flow>(
                  "base_flow", "base pump, L/h; about 2 x the nominal batch's peak dose"),
              capacity<&ActuatorCapacities::feed_rate>(
                  "feed_rate", "feed pump, L/h; 2.4 x the nominal profile's peak"),
              capacity<&ActuatorCapacities::aeration>(
                  "aeration", "air supply, L/h; over 2 x the nominal 8.6 L/h"),
              capacity<&ActuatorCapacities::agitator_power>(
                  "agitator_power", "agitator motor, W; 2 x the nominal 30 W"),
          }};
}

}  // namespace

ModelParameters kinetics_of(const toml::table& effective) {
  ModelParameters parameters = kStandardModelParameters;
  const toml::table* kinetics = effective.get_as<toml::table>("kinetics");
  if (kinetics == nullptr) return parameters;
  for (const NamedModelParameter& parameter : kModelParameterNames) {
    if (const auto value = kinetics->get(parameter.name)) {
      parameters.*(parameter.field) = value->value<double>().value_or(parameters.*(parameter.field));
    }
  }
  return parameters;
}

const std::vector<Section>& schema() {
  static const std::vector<Section> sections = {
      batch_section(), initial_section(), inputs_section(),      temperature_section(),
      ph_section(),    feed_section(),    input_fault_section(), plant_section(),
      kinetics_section(),
  };
  return sections;
}

const Setting* find_setting(std::string_view table, std::string_view key) {
  for (const Section& section : schema()) {
    if (section.name != table) continue;
    for (const Setting& setting : section.settings) {
      if (setting.key == key) return &setting;
    }
  }
  return nullptr;
}

bool rule_allows(Rule rule, double x) {
  if (!std::isfinite(x)) return false;
  if (rule == Rule::kPositive) return x > 0;
  if (rule == Rule::kNonNegative) return x >= 0;
  return true;
}

std::string allowed_text(const Setting& setting) {
  switch (setting.rule) {
    case Rule::kFinite:
      return "a finite number";
    case Rule::kPositive:
      return "a finite number above 0";
    case Rule::kNonNegative:
      return "a finite number of 0 or more";
    case Rule::kBoolean:
      return "true or false";
    case Rule::kChoice:
      break;
  }
  std::string text = "one of";
  for (std::size_t i = 0; i < setting.choices.size(); ++i) {
    text += (i == 0 ? " \"" : ", \"") + std::string(setting.choices[i]) + "\"";
  }
  return text;
}

BatchConfig blank_batch_config() {
  BatchConfig batch{};
  batch.type = PhControllerType::kPid;
  batch.has_profile_step = true;
  batch.prof = FeedProfile{};
  // Short batches (a debugging run, a curriculum's first episodes) get an excitation made
  // long enough for its filter and cut to their length.
  batch.stretch_excitation = true;
  return batch;
}

}  // namespace kelvora::campaign
