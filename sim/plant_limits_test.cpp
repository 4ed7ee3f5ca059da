#include "sim/plant_limits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/random.h"
#include "sim/batch_config.h"
#include "sim/batch_stepper.h"
#include "sim/model_integrator.h"
#include "sim/testing_driver_inputs.h"

namespace kelvora {
namespace {

constexpr std::size_t kColdColumn = 16;
constexpr double kEps = 2.220446049250313e-16;

// A 100 h batch at 0.2 h on the console's defaults with the given plant limits.
BatchConfig config_with(const PlantLimits& plant, double tt = 100) {
  BatchConfig config = batch_config(test_support::dialogue_driver_inputs(tt, 0.2), true);
  config.plant = plant;
  return config;
}

constexpr PlantLimits kOn = {.capacities = true, .interlocks = true};

TEST(Interlocks, EachGuardsItsQuantityOnBothSides) {
  State normal = {0.1, 1.1, 5, 0.5, 105, 1, 1e-5, 298, 1e5};
  EXPECT_FALSE(tripped_interlock(normal, 10));
  struct Case {
    std::size_t index;
    double value;
    const char* interlock;
  };
  const Case cases[] = {{7, 308.2, "temperature"}, {7, 288.1, "temperature"},
                        {6, 1e-3, "ph"},           {6, 1e-9, "ph"},
                        {4, 150.5, "volume"},      {7, std::nan(""), "temperature"}};
  for (const Case& c : cases) {
    State y = normal;
    y[c.index] = c.value;
    const std::optional<Shutdown> trip = tripped_interlock(y, 12.5);
    ASSERT_TRUE(trip) << c.interlock << " " << c.value;
    EXPECT_EQ(trip->interlock, c.interlock);
    EXPECT_EQ(trip->time, 12.5);
    EXPECT_FALSE(trip->reason.empty());
    EXPECT_NE(trip->message().find(" at 12.5 h: "), std::string::npos) << trip->message();
  }
}

TEST(Capacities, BoundTheActionsWhenOnAndOnlyThen) {
  const ActuatorCapacities& c = kActuatorCapacities;
  struct Case {
    IntervalActions actions;
    const char* named;
  };
  const Case cases[] = {
      {{.feed_rate = c.feed_rate * 1.5}, "feed_rate"},
      {{.water_flow = c.cold_water_flow + 1}, "water_flow"},
      {{.water_flow = -c.hot_water_flow - 1}, "water_flow"},
      {{.base_flow = c.base_flow * 2}, "base_flow"},
  };
  for (const Case& test : cases) {
    NormalGenerator randn, open_randn;
    BatchStepper limited(config_with(kOn, 70), randn);
    EXPECT_THROW(limited.check(test.actions), std::invalid_argument) << test.named;
    try {
      limited.step(test.actions);
      ADD_FAILURE() << "accepted " << test.named;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(test.named), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("capacities"), std::string::npos) << e.what();
    }
    EXPECT_EQ(limited.completed(), 0u);
    BatchStepper open(config_with({}, 70), open_randn);
    EXPECT_NO_THROW(open.step(test.actions)) << test.named;
  }
  // Every corner of the bounds is a valid action.
  const auto bounds = action_bounds(c);
  for (bool high : {false, true}) {
    NormalGenerator randn;
    BatchStepper stepper(config_with(kOn, 70), randn);
    IntervalActions a;
    a.feed_rate = high ? bounds[0].high : bounds[0].low;
    a.aeration = high ? bounds[1].high : bounds[1].low;
    a.agitator_power = high ? bounds[2].high : bounds[2].low;
    a.water_flow = high ? bounds[3].high : bounds[3].low;
    a.acid_flow = high ? bounds[4].high : bounds[4].low;
    a.base_flow = high ? bounds[5].high : bounds[5].low;
    EXPECT_NO_THROW(stepper.step(a));
  }
}

// A set point outside its interlock's safe range orders the trip: refused with the range
// when interlocks are on, before anything changes; the console's configuration takes it.
TEST(Interlocks, SetPointsOutsideTheSafeRangeAreRefused) {
  struct Case {
    std::optional<double> ph, temperature;
    const char* range;  // "" when taken
  };
  const Case cases[] = {
      {15, std::nullopt, "ph interlock's safe range, 4 to 8 pH"},
      {3.9, std::nullopt, "4 to 8 pH"},
      {std::nullopt, 400, "temperature interlock's safe range, 288.15 to 308.15 K"},
      {5.5, 280, "288.15 to 308.15 K"},
      {8, 308.15, ""},
      {4, 288.15, ""},
  };
  for (const Case& c : cases) {
    NormalGenerator randn, open_randn;
    BatchStepper guarded(config_with(kOn, 70), randn);
    const std::array<double, 2> before = guarded.setpoints(0);
    if (*c.range == '\0') {
      guarded.change_setpoints(c.ph, c.temperature);
      EXPECT_EQ(guarded.setpoints(0)[0], c.ph.value_or(before[0]));
      EXPECT_EQ(guarded.setpoints(0)[1], c.temperature.value_or(before[1]));
      continue;
    }
    try {
      guarded.change_setpoints(c.ph, c.temperature);
      ADD_FAILURE() << "took " << c.range;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.range), std::string::npos) << e.what();
    }
    EXPECT_EQ(guarded.setpoints(0), before) << "nothing changed";
    BatchStepper open(config_with({}, 70), open_randn);
    EXPECT_NO_THROW(open.change_setpoints(c.ph, c.temperature)) << c.range;
  }
}

// A cooling demand past the valve: a set point 3 K under the broth. The console's law keeps
// raising its flow without end; with capacities the flow stops at the valve's capacity, and
// the records (which the velocity-form law goes on from) hold the saturated flow.
TEST(Capacities, TheTemperatureLoopSaturatesAtTheValve) {
  constexpr double kValve = 20;
  PlantLimits small = kOn;
  small.capacity.cold_water_flow = kValve;
  BatchConfig config = config_with(small, 60);
  config.inputs1[5] = 295;
  BatchConfig open_config = config;
  open_config.plant = {};
  NormalGenerator randn, open_randn;
  BatchStepper limited(config, randn), open(open_config, open_randn);
  while (!limited.finished()) limited.step(), open.step();

  const std::vector<double>& flc = limited.records().flc;
  const std::vector<double>& open_flc = open.records().flc;
  EXPECT_EQ(*std::max_element(flc.begin(), flc.end()), kValve);
  EXPECT_GT(*std::max_element(open_flc.begin(), open_flc.end()), 10 * kValve);
  const BatchResult result = limited.result();
  for (std::size_t k = 0; k < result.rows; ++k) EXPECT_LE(result(k, kColdColumn), kValve + kEps);
}

// Base at several hundred times the pH loop's need, as an agent may set it with capacities
// off: the pH leaves its safe range and the interlock shuts the batch down at that sample.
TEST(Interlocks, AShutdownKeepsTheRowsUpToTheTripAndEndsTheBatch) {
  PlantLimits trips_only;
  trips_only.interlocks = true;
  NormalGenerator randn;
  BatchStepper stepper(config_with(trips_only), randn);
  while (!stepper.finished()) stepper.step({.base_flow = 0.05});

  ASSERT_TRUE(stepper.shutdown());
  const Shutdown& trip = *stepper.shutdown();
  EXPECT_EQ(trip.interlock, "ph");
  EXPECT_GT(trip.value, 8);
  EXPECT_LT(stepper.completed(), stepper.intervals());
  EXPECT_EQ(stepper.rows(), stepper.completed() + 1);
  EXPECT_EQ(trip.time, stepper.time());

  const BatchResult result = stepper.result();
  ASSERT_EQ(result.rows, stepper.rows());
  const std::size_t last = result.rows - 1;
  EXPECT_EQ(result(last, 0), trip.time + kEps);
  EXPECT_EQ(result(last, kPhColumn) - kEps, -std::log10(stepper.state()[6]));
  EXPECT_LE(result(last - 1, kPhColumn), 8 + 1e-9) << "the row before the trip is in range";
  for (std::size_t c = 14; c < 18; ++c) EXPECT_EQ(result(last, c), result(last - 1, c)) << c;

  EXPECT_THROW(stepper.step(), std::logic_error);
}

TEST(Interlocks, NoneTripsInANormalBatchAndCapacitiesChangeNoNumberOfIt) {
  NormalGenerator randn, console_randn;
  BatchStepper limited(config_with(kOn, 400), randn);
  BatchStepper console(config_with({}, 400), console_randn);
  while (!limited.finished()) limited.step(), console.step();
  EXPECT_FALSE(limited.shutdown());
  EXPECT_EQ(limited.result().data, console.result().data);
}

// An interval an agent reached with feed, aeration and agitation low and base near its
// capacity: the substrate runs out and the hydrogen ions fall towards zero while the biomass
// declines. It used to end in a collapsed step size (a negative substrate's Monod terms, then
// hydrogen ions taken up below zero); it now ends with the broth alkaline, past the pH
// interlock, which is where the plant would shut it down.
TEST(ReachableStates, AStarvedAlkalineBrothIntegratesToTheIntervalsEnd) {
  const State y = {0.023141266502270975, 1.0244307757055575, 21.866353318917945,
                   0.5342329818182432,   106.56926793894625, 3.6179026683300757,
                   2.2205997491408774e-08, 297.90856654405343, 135857.54924723707};
  const ModelInputs in{.a = 1.16, .F = 0.02209491637283083, .fgg = 9.413023262552995,
                       .pww = 9.201323577979776, .Tf = 295.983, .Fc = 244.86851816469596,
                       .b = 0, .Fb = 0.0001971578226452873, .Fa = 4.167211424443132e-06,
                       .cab = 3, .cb = 3, .step1 = 0.01, .d1 = 1, .tfl = 1};
  ModelIntegrator integrator;
  const ModelIntegrator::Interval end = integrator.integrate(y, in, 83.8, 84.0, 0.01);
  EXPECT_LT(end.state[0], 0) << "the substrate ran out";
  EXPECT_GT(end.state[6], 0);
  const std::optional<Shutdown> trip = tripped_interlock(end.state, end.time);
  ASSERT_TRUE(trip);
  EXPECT_EQ(trip->interlock, "ph");
}

}  // namespace
}  // namespace kelvora
