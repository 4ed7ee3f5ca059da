// The functions reached by name: each body reads its inputs as its callers pass them and
// returns the results the plain C++ form computes.

#include <gtest/gtest.h>

#include <cmath>

#include "app/function_table.h"
#include "present/graphics.h"
#include "runtime/run_error.h"
#include "sim/fermentation_model.h"

namespace kelvora {
namespace {

class ByName : public testing::Test {
 protected:
  Values call(std::string_view name, int nargout, Values inputs) {
    return call_by_name(session_, name, nargout, std::move(inputs));
  }

  ScriptedConsole console_{{}};
  NormalGenerator randn_;
  Graphics graphics_;
  Session session_{console_, randn_, graphics_};
};

// The model's worked example: start state and the first interval's inputs.
const std::vector<double> kState = {15, 1.16, 0.1, 0, 100, 0.5, 1e-05, 298, 0};
const std::vector<double> kInp1 = {
    1.16, 0.0426, 8.6, 30, 296, 2.220446049250313e-16, 0, 0.0001, 1e-05, 0, 3, 0.01, 0, 1};

TEST_F(ByName, VatmodelReadsTheStateAsRowOrColumnAndReturnsAColumn) {
  const Value row =
      call("vatmodel", 1, {Value(), Value::row(kState), Value(), Value::row(kInp1)})[0];
  const Value column =
      call("vatmodel", 1,
           {Value::scalar(3), Value::column(kState), Value::empty(), Value::row(kInp1)})[0];
  ASSERT_EQ(row.rows(), 9u);
  ASSERT_EQ(row.cols(), 1u);
  EXPECT_EQ(row, column) << "time and flag are not used";
  EXPECT_NEAR(row(1), 0.228856, 1e-6);
  EXPECT_NEAR(row(9), 60.9969, 1e-4);
  EXPECT_THROW(call("vatmodel", 1, {Value(), Value::row(kState)}), RunError) << "inp1 missing";
}

TEST_F(ByName, ControllersReturnTheirFlows) {
  // Cooling, first sample: 0.001 + 70 * (0.5 / 0.5) = 70.001.
  const Value Fc = call("tempcont4", 1,
                        {Value::row({1, -0.5, 70, 0.5, 1.6, 5, 0.8, 0.05, 0}), Value::scalar(-0.5),
                         Value::scalar(298.5), Value::scalar(0), Value::scalar(0)})[0];
  EXPECT_NEAR(Fc.to_scalar("Fc"), 70.001, 1e-12);

  // pH 4.8 against 5.0 on the first sample: base 0.0008 * 0.2 / 4.2, no acid.
  const Values flows =
      call("phcontv3", 2,
           {Value::row({1, 0.2, 0.0001, 8.4, 0.125, 0.0008, 4.2, 0.2625}), Value::scalar(0.2),
            Value::scalar(4.8), Value::scalar(0), Value::scalar(0), Value::scalar(0.05)});
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_NEAR(flows[0].to_scalar("Fb"), 0.0008 * 0.2 / 4.2, 1e-15);
  EXPECT_EQ(flows[1].to_scalar("Fa"), 0);
}

TEST_F(ByName, TemperatureControllerWithoutAModeWarnsAndAssignsNothing) {
  testing::internal::CaptureStderr();
  const Value Fc = call("tempcont4", 1,
                        {Value::row({1, -0.5, 70, 0.5, 1.6, 5, 0.8, 0.05, 2}), Value::scalar(-0.5),
                         Value::scalar(298.5), Value::scalar(0), Value::scalar(0)})[0];
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Fc.is_absent());
  EXPECT_NE(warning.find("\"Fc\""), std::string::npos) << warning;
  EXPECT_NE(warning.find("tempcont4"), std::string::npos) << warning;
}

TEST_F(ByName, PrbsAndFiltfiltReturnMatrices) {
  const Value z =
      call("prbs", 1,
           {Value::row({8.6, 30, 0.0426, 296, 5, 298}), Value::scalar(61), Value::scalar(0.5)})[0];
  EXPECT_EQ(z.rows(), 6u);
  EXPECT_EQ(z.cols(), 123u);  // ceil(61 / 0.5) + 1
  EXPECT_NEAR(z(1, 1), 8.6, 0.1);

  const Value b = Value::row({0.2, 0.2, 0.2, 0.2, 0.2});
  std::vector<double> line(20);
  for (std::size_t k = 0; k < line.size(); ++k) line[k] = 0.5 * static_cast<double>(k);
  const Value y = call("filtfilt", 1, {b, Value::scalar(1), Value::column(line)})[0];
  ASSERT_EQ(y.rows(), 20u);
  ASSERT_EQ(y.cols(), 1u);
  for (std::size_t k = 0; k < line.size(); ++k) EXPECT_NEAR(y(k + 1), line[k], 1e-12);
}

TEST_F(ByName, OpenInputListsTakeAnyNumberOfInputs) {
  Values many = {Value::scalar(0), Value::text("New batch in progress ...")};
  for (int k = 0; k < 5; ++k) many.push_back(Value::scalar(k));
  EXPECT_NO_THROW(call("waitbar", 1, many));
  EXPECT_NO_THROW(call("subplot", 1, {Value::scalar(221)}));
  EXPECT_NO_THROW(
      call("xlabel", 1, {Value::text("Time, h"), Value::text("extra"), Value::scalar(1)}));
  EXPECT_EQ(graphics_.current_axes()->xlabel, "Time, h");
}

TEST_F(ByName, AbsentDriverInputsAreNamed) {
  try {
    call("kelvoramain", 1, {});
    FAIL();
  } catch (const RunError& e) {
    EXPECT_NE(std::string(e.what()).find("\"Y0\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kelvora
