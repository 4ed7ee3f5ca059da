#include "app/dialogue.h"

#include <array>
#include <string_view>

#include "app/bodies.h"
#include "app/defaults.h"
#include "runtime/console.h"

namespace kelvora {
namespace {

constexpr std::size_t kBannerContentWidth = 57;

// Banner content: an empty view is a blank line; an indent of 3 blanks is added to every
// line but the title's, which has 17.
constexpr std::array<std::string_view, 15> kBannerBody = {
    "Kelvora v2.0",
    "",
    "kelvorav20.exe - Penicillin production simulator",
    "",
    "This software is developed by",
    "the Kelvora process simulation team",
    "",
    "Fermentation modelling and control group",
    "Kelvora bioprocess laboratory",
    "Copyright (c) Kelvora developers.",
    "All rights reserved.",
    "",
    "Questions, remarks and bug reports are welcome:",
    "kelvora-team@example.org",
    "",
};

constexpr std::string_view kBlankLine = " ";

constexpr std::string_view kSimulationTime = "Simulation time (h): ";
constexpr std::string_view kSamplingTime = "Sampling time (h): ";
constexpr std::string_view kInitialConditions =
    "Enter initial conditions (type 1) / Defaults (Hit Enter): ";
constexpr std::string_view kSetPoints = "Enter set points (type 3) / Defaults (Hit Enter): ";
constexpr std::string_view kTemperatureSettings =
    "Enter temperature controller settings (type 5) / Defaults (Hit Enter): ";
constexpr std::string_view kPhType = "Choose controller type for pH (On-Off / PID) (0 / 1): ";
constexpr std::string_view kPhTypeEarlier = "Choose controller type for pH (On-Off / PID) (0 / 1) ";
constexpr std::string_view kPhSettings =
    "Enter pH PID controller settings (type 7) / Defaults (Hit Enter): ";
constexpr std::string_view kSimulationConditions =
    "Enter simulation conditions (type 9) / Defaults (Hit Enter): ";
constexpr std::string_view kFeedProfile =
    "Do you want to generate glucose feed profile (Yes=Hit Enter, No=0): ";
constexpr std::string_view kProfileShape = "Ramp (1=Default), Exponential (2): ";
constexpr std::string_view kExponentialConstant =
    "Please enter exponential constant (+/-, e.g., 0.001): ";
constexpr std::string_view kDriftSlope = "Please enter drift slope (+/-, e.g., 0.001): ";
constexpr std::string_view kPlots =
    "Choose the plot(s) to be generated (Defaults (Hit Enter)) / No plots: (12) ";
constexpr std::string_view kWriteFile =
    "Do you want to write simulation results into a text file? [Yes (1 by default) / No (0)]: ";
constexpr std::string_view kFileName =
    "Please type the full output file name (mydata.txt) in quotes: ";

constexpr std::string_view kDefaultFileName = "output.txt";
constexpr double kDefaultProfileConstant = 0.0001;

// The codes `defaults` receives on Enter.
constexpr double kDefaultInitialConditionsCode = 2;
constexpr double kDefaultSetPointsCode = 4;
constexpr double kDefaultTemperatureCode = 6;
constexpr double kDefaultPhCode = 8;
constexpr double kNoFaultCode = 10;
constexpr double kPlotMenuCode = 11;

void blank_line(Console& console) {
  disp(console, kBlankLine);
}

// Asks for a type code and hands it, or the default code on Enter, to `defaults`.
Value parameter_group(Console& console, std::string_view prompt, double code_on_enter) {
  const Value code = input(console, prompt);
  return defaults(console, code.is_empty() ? Value::scalar(code_on_enter) : code);
}

// [switch, shape, constant]: ramp (shape 1) or exponential (shape 0), or [0 1 1] for none.
Value feed_profile(Console& console) {
  if (!input(console, kFeedProfile).is_empty()) return Value::row({0, 1, 1});
  Value prof;
  prof.set(1, 1);
  const Value c1 = input(console, kProfileShape);
  const bool exponential = !c1.is_empty() && c1.all_equal(2);
  prof.set(2, exponential ? 0 : 1);
  const Value c2 = input(console, exponential ? kExponentialConstant : kDriftSlope);
  if (c2.is_empty()) {
    prof.set(3, kDefaultProfileConstant);
  } else {
    prof.set(3, c2);
  }
  return prof;
}

// The results file: a name, 0 for none, or the empty matrix (no file) for any other answer.
Value results_file(Console& console) {
  const Value c2 = input(console, kWriteFile);
  if (c2.is_empty()) return Value::text(kDefaultFileName);
  if (c2.all_equal(0)) return Value::scalar(0);
  if (c2.all_equal(1)) {
    const Value name = input(console, kFileName);
    return name.is_empty() ? Value::text(kDefaultFileName) : name;
  }
  return Value::empty();
}

}  // namespace

std::vector<std::string> banner() {
  const std::string stars(kBannerContentWidth, '*');
  std::vector<std::string> lines = {"|" + stars + "|"};
  for (std::size_t k = 0; k < kBannerBody.size(); ++k) {
    const std::string_view text = kBannerBody[k];
    std::string content;
    if (!text.empty()) content = std::string(k == 0 ? 17 : 3, ' ') + std::string(text);
    content.resize(kBannerContentWidth, ' ');
    lines.push_back("|" + content + "|");
  }
  lines.push_back("|" + stars + "|");
  return lines;
}

void kelvorav20(Session& session) {
  Console& console = session.console;
  const bool earlier = session.build == Build::kEarlier;
  for (const std::string& line : banner()) disp(console, line);

  blank_line(console);
  const Value stime = input_until_answered(console, kSimulationTime);
  const Value si = input_until_answered(console, kSamplingTime);

  blank_line(console);
  const Value Y0 = parameter_group(console, kInitialConditions, kDefaultInitialConditionsCode);
  blank_line(console);
  const Value inputs = parameter_group(console, kSetPoints, kDefaultSetPointsCode);
  blank_line(console);
  const Value tempcont = parameter_group(console, kTemperatureSettings, kDefaultTemperatureCode);

  blank_line(console);
  const Value type = input_until_answered(console, earlier ? kPhTypeEarlier : kPhType);
  blank_line(console);
  // On-off control takes the PID defaults without asking (code 8 still asks for the gap).
  const Value phcont = type.all_equal(0) ? defaults(console, Value::scalar(kDefaultPhCode))
                                         : parameter_group(console, kPhSettings, kDefaultPhCode);

  blank_line(console);
  const Value faultinfo = parameter_group(console, kSimulationConditions, kNoFaultCode);

  Value prof;
  if (!earlier) {
    blank_line(console);
    prof = feed_profile(console);
  }

  blank_line(console);
  const Value plotflag = parameter_group(console, kPlots, kPlotMenuCode);
  const Value filen = results_file(console);

  Values driver_inputs = {Y0,     inputs,    si,       stime, tempcont,
                          phcont, faultinfo, plotflag, filen, type};
  if (!earlier) driver_inputs.push_back(prof);
  kelvoramain_body(session, 0, driver_inputs);
}

Values kelvorav20_body(Session& session, int, Values&) {
  kelvorav20(session);
  return {};
}

}  // namespace kelvora
