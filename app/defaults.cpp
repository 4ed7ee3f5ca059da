#include "app/defaults.h"

#include <array>
#include <string_view>
#include <vector>

#include "app/bodies.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

// One question of an entry form and what an empty answer stores.
struct Question {
  std::string_view prompt;
  double on_empty;
};

constexpr std::array<Question, 8> kInitialConditionQuestions = {{
    {"Substrate conc. (g/L):(15.0) ", 15.0},
    {"DO conc. (mmole/L):(1.16) ", 1.16},
    {"Biomass conc. (g/L):(0.1) ", 0.1},
    {"Penicillin conc. (g/L):(0) ", 0},
    {"Culture volume (L):(100.0) ", 100.0},
    {"CO2 conc. (mmole/L):(0.5) ", 0.5},
    {"pH:(5.0) ", 5.0},
    {"Temperature (K):(298.0) ", 298.0},
}};

// The entry form shows and stores 0.042 L/h for the feed rate, the defaults hold 0.0426.
constexpr std::array<Question, 6> kSetPointQuestions = {{
    {"Aeration rate (L/h):(8.6) ", 8.6},
    {"Agitator power (W):(30.0) ", 30.0},
    {"Substrate feed rate (L/h):(0.042) ", 0.042},
    {"Substrate feed temperature (K):(296.0) ", 296.0},
    {"pH set point:(5.0) ", 5.0},
    {"Temperature set point (K):(298.0) ", 298.0},
}};

constexpr Question kLoopModeQuestion = {"Open loop / Closed loop: (0 / 1) [Default=1] ", 1};

constexpr std::array<Question, 6> kTemperatureGainQuestions = {{
    {"Controller gain for cooling:(70) ", 70},
    {"Integral constant for cooling (h):(0.5) ", 0.5},
    {"Derivative constant for cooling (h):(1.6) ", 1.6},
    {"Controller gain for heating:(5) ", 5},
    {"Integral constant for heating (h):(0.8) ", 0.8},
    {"Derivative constant for heating (h):(0.05) ", 0.05},
}};

constexpr std::array<Question, 6> kPhGainQuestions = {{
    {"Controller gain for acid flow:(0.0001) ", 0.0001},
    {"Integral constant for acid flow (h):(8.4) ", 8.4},
    {"Derivative constant for acid flow (h):(0.125) ", 0.125},
    {"Controller gain for base flow:(0.0008) ", 0.0008},
    {"Integral constant for base flow (h):(4.2) ", 4.2},
    {"Derivative constant for base flow (h):(0.2625) ", 0.2625},
}};

constexpr Question kAcidGapQuestion = {"Set point gap for acid flow (Default=0.05): ", 0.05};

const std::vector<double> kDefaultInitialConditions = {15.0, 1.16, 0.1,   0, 100.0,
                                                       0.5,  5.0,  298.0, 0};
const std::vector<double> kDefaultSetPoints = {8.6, 30.0, 0.0426, 296.0, 5.0, 298.0};
const std::vector<double> kDefaultTemperatureController = {1, 70, 0.5, 1.6, 5, 0.8, 0.05};
const std::vector<double> kOpenLoopTemperatureController = {0, 70, 0.5, 1.6, 5, 0.8, 0.05};
const std::vector<double> kDefaultPhGains = {1, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625};
const std::vector<double> kOpenLoopPhController = {0,      0.0001, 8.4,    0.125,
                                                   0.0008, 4.2,    0.2625, 0.05};
const std::vector<double> kNoFault = {0, 3, 1, -30, -0.005, 60, 200};

constexpr std::array<std::string_view, 7> kFaultPrompts = {
    "Disturbance introduction (type 1) / Normal operation (Hit Enter=Default): ",
    "Variable no. that the fault to be introduced (1,2 or 3): ",
    "Fault type (Step:1, Ramp:0): ",
    "Fault magnitude for step (+/- % of set point): ",
    "Fault magnitude for ramp (+/- slope): ",
    "Fault introduction time (h): ",
    "Fault termination time (h): ",
};

constexpr std::array<std::string_view, 6> kPlotMenu = {
    "Choose variable groups to be plotted...",
    "1. Manipulated variables",
    "2. Controlled variables",
    "3. Inputs & generated heat",
    "4. Outputs (state variables)",
    "5. Plot all",
};
constexpr std::string_view kPlotChoiceQuestion = "Your choice:[Default=5] ";
constexpr double kAllPlots = 5;

// Asks one question; an empty answer stores the question's default.
void ask_into(Console& console, Value& A, std::size_t element, const Question& question) {
  const Value answer = input(console, question.prompt);
  if (answer.is_empty()) {
    A.set(element, question.on_empty);
  } else {
    A.set(element, answer);
  }
}

template <std::size_t N>
void ask_all(Console& console, Value& A, std::size_t first_element,
             const std::array<Question, N>& questions) {
  for (std::size_t k = 0; k < N; ++k) ask_into(console, A, first_element + k, questions[k]);
}

Value initial_conditions_form(Console& console) {
  Value A;
  ask_all(console, A, 1, kInitialConditionQuestions);
  A.set(9, 0);  // generated heat always starts at 0
  return A;
}

Value set_points_form(Console& console) {
  Value A;
  ask_all(console, A, 1, kSetPointQuestions);
  return A;
}

Value temperature_controller_form(Console& console) {
  Value A;
  ask_into(console, A, 1, kLoopModeQuestion);
  if (A(1) != 1) return Value::row(kOpenLoopTemperatureController);
  ask_all(console, A, 2, kTemperatureGainQuestions);
  return A;
}

Value ph_controller_form(Console& console) {
  Value A;
  ask_into(console, A, 1, kLoopModeQuestion);
  if (A(1) != 1) return Value::row(kOpenLoopPhController);
  ask_into(console, A, 8, kAcidGapQuestion);
  ask_all(console, A, 2, kPhGainQuestions);
  return A;
}

Value ph_controller_defaults(Console& console) {
  Value A = Value::row(kDefaultPhGains);
  ask_into(console, A, 8, kAcidGapQuestion);
  return A;
}

Value fault_form(Console& console) {
  if (input(console, kFaultPrompts[0]).is_empty()) return Value::row(kNoFault);
  Value A;
  A.set(1, 1);  // any answer but Enter introduces a fault
  A.set(2, input_until_answered(console, kFaultPrompts[1]));
  A.set(3, input_until_answered(console, kFaultPrompts[2]));
  if (A(3) == 1) {
    A.set(4, input_until_answered(console, kFaultPrompts[3]));
  } else if (A(3) == 0) {
    A.set(5, input_until_answered(console, kFaultPrompts[4]));
  }
  A.set(6, input_until_answered(console, kFaultPrompts[5]));  // grows with zero fill
  A.set(7, input_until_answered(console, kFaultPrompts[6]));
  return A;
}

Value plot_menu(Console& console) {
  for (std::string_view line : kPlotMenu) disp(console, line);
  // The choice is returned as it evaluates, without a check against the menu.
  const Value answer = input(console, kPlotChoiceQuestion);
  return answer.is_empty() ? Value::scalar(kAllPlots) : answer;
}

}  // namespace

Value defaults(Console& console, const Value& x) {
  if (x.is_absent()) undefined_variable("x");
  if (x.all_equal(1)) return initial_conditions_form(console);
  if (x.all_equal(2)) return Value::row(kDefaultInitialConditions);
  if (x.all_equal(3)) return set_points_form(console);
  if (x.all_equal(4)) return Value::row(kDefaultSetPoints);
  if (x.all_equal(5)) return temperature_controller_form(console);
  if (x.all_equal(6)) return Value::row(kDefaultTemperatureController);
  if (x.all_equal(7)) return ph_controller_form(console);
  if (x.all_equal(8)) return ph_controller_defaults(console);
  if (x.all_equal(9)) return fault_form(console);
  if (x.all_equal(10)) return Value::row(kNoFault);
  if (x.all_equal(11)) return plot_menu(console);
  if (x.all_equal(12)) return Value::scalar(0);
  unassigned_output_warning("A", "defaults");
  return Value();
}

Values defaults_body(Session& session, int, Values& inputs) {
  return {defaults(session.console, inputs[0])};
}

}  // namespace kelvora
