#include "runtime/stiff_solver.h"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

// CVODE's return value for a right-hand side or Jacobian that asks for a smaller step.
constexpr int kRecoverable = 1;
constexpr int kUnrecoverable = -1;

// Integration steps allowed between two output times: CVODE's own default of 500 can be
// approached by a stiff start-up transient at tight tolerances; a failing integration
// still ends within milliseconds.
constexpr long kMaxStepsPerOutput = 5000;

std::string number_text(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

}  // namespace

struct StiffSolver::Impl {
  std::size_t n = 0;
  SUNContext context = nullptr;
  N_Vector state = nullptr;
  N_Vector absolute_tolerances = nullptr;
  SUNMatrix matrix = nullptr;
  SUNLinearSolver linear_solver = nullptr;
  void* cvode = nullptr;
  double relative_tolerance = 0;

  // The callables of the integration in progress; empty between calls.
  RightHandSide rhs;
  Jacobian jacobian;
  std::exception_ptr callee_exception;
  std::string last_message;  // the integrator's explanation of its last error
  // The first non-finite derivative of the call in progress: a failure is then explained
  // by it rather than by its consequence (tiny steps, repeated failures).
  bool nonfinite_seen = false;
  double nonfinite_time = 0;
  std::size_t nonfinite_element = 0;

  Statistics statistics;

  ~Impl() {
    CVodeFree(&cvode);
    SUNLinSolFree(linear_solver);
    SUNMatDestroy(matrix);
    N_VDestroy(absolute_tolerances);
    N_VDestroy(state);
    SUNContext_Free(&context);
  }

  // Raises a RunError when a CVODE call returned a failure code (CVODE's failures are
  // negative; positive codes are warnings or normal returns).
  void check(int code, const char* function) const {
    if (code >= 0) return;
    char* name = CVodeGetReturnFlagName(code);
    std::string message = std::string("Stiff solver: ") + function + " failed with code " +
                          std::to_string(code) + " (" + (name ? name : "unknown") + ")";
    std::free(name);
    if (cvode != nullptr) {
      double t = 0;
      if (CVodeGetCurrentTime(cvode, &t) == CV_SUCCESS) message += " at t = " + number_text(t);
    }
    if (!last_message.empty()) message += ": " + last_message;
    if (nonfinite_seen) {
      message += " The right-hand side gave a non-finite derivative of element " +
                 std::to_string(nonfinite_element + 1) + " at t = " + number_text(nonfinite_time) +
                 ".";
    }
    error(message);
  }

  // Raises a RunError when a SUNDIALS constructor returned no object.
  static void check_created(const void* object, const char* function) {
    if (object == nullptr) error(std::string("Stiff solver: ") + function + " returned no object");
  }

  void accumulate_statistics() {
    long value = 0;
    check(CVodeGetNumRhsEvals(cvode, &value), "CVodeGetNumRhsEvals");
    statistics.rhs_evaluations += value;
    check(CVodeGetNumLinRhsEvals(cvode, &value), "CVodeGetNumLinRhsEvals");
    statistics.rhs_evaluations += value;
    check(CVodeGetNumJacEvals(cvode, &value), "CVodeGetNumJacEvals");
    statistics.jacobian_evaluations += value;
    check(CVodeGetNumSteps(cvode, &value), "CVodeGetNumSteps");
    statistics.steps += value;
    check(CVodeGetNumErrTestFails(cvode, &value), "CVodeGetNumErrTestFails");
    statistics.error_test_failures += value;
    check(CVodeGetNumNonlinSolvConvFails(cvode, &value), "CVodeGetNumNonlinSolvConvFails");
    statistics.convergence_failures += value;
  }

  static int evaluate_rhs(double t, N_Vector y, N_Vector dydt, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    const std::span<const double> in(N_VGetArrayPointer(y), self->n);
    const std::span<double> out(N_VGetArrayPointer(dydt), self->n);
    try {
      self->rhs(t, in, out);
    } catch (...) {
      self->callee_exception = std::current_exception();
      return kUnrecoverable;
    }
    for (std::size_t i = 0; i < self->n; ++i) {
      if (std::isfinite(out[i])) continue;
      if (!self->nonfinite_seen) {
        self->nonfinite_seen = true;
        self->nonfinite_time = t;
        self->nonfinite_element = i;
      }
      return kRecoverable;
    }
    return 0;
  }

  static int evaluate_jacobian(double t, N_Vector y, N_Vector, SUNMatrix matrix, void* user_data,
                               N_Vector, N_Vector, N_Vector) {
    auto* self = static_cast<Impl*>(user_data);
    const std::span<const double> in(N_VGetArrayPointer(y), self->n);
    const std::span<double> out(SUNDenseMatrix_Data(matrix), self->n * self->n);
    try {
      self->jacobian(t, in, out);
    } catch (...) {
      self->callee_exception = std::current_exception();
      return kUnrecoverable;
    }
    for (const double d : out) {
      if (!std::isfinite(d)) return kRecoverable;
    }
    return 0;
  }

  static void record_message(int, const char*, const char*, char* message, void* user_data) {
    static_cast<Impl*>(user_data)->last_message = message;
  }
};

StiffSolver::StiffSolver(std::size_t n, Tolerances tolerances) : impl_(std::make_unique<Impl>()) {
  if (n == 0) error("Stiff solver: the system has no states.");
  if (!(tolerances.relative > 0)) error("Stiff solver: the relative tolerance must be positive.");
  if (tolerances.absolute.size() != n) {
    error("Stiff solver: " + std::to_string(tolerances.absolute.size()) +
          " absolute tolerances given for " + std::to_string(n) + " states.");
  }
  for (const double a : tolerances.absolute) {
    if (!(a > 0)) error("Stiff solver: every absolute tolerance must be positive.");
  }
  Impl& s = *impl_;
  s.n = n;
  s.relative_tolerance = tolerances.relative;
  const auto length = static_cast<sunindextype>(n);
  s.check(SUNContext_Create(nullptr, &s.context), "SUNContext_Create");
  s.state = N_VNew_Serial(length, s.context);
  s.check_created(s.state, "N_VNew_Serial");
  N_VConst(0, s.state);
  s.absolute_tolerances = N_VNew_Serial(length, s.context);
  s.check_created(s.absolute_tolerances, "N_VNew_Serial");
  for (std::size_t i = 0; i < n; ++i) {
    N_VGetArrayPointer(s.absolute_tolerances)[i] = tolerances.absolute[i];
  }
  s.matrix = SUNDenseMatrix(length, length, s.context);
  s.check_created(s.matrix, "SUNDenseMatrix");
  s.linear_solver = SUNLinSol_Dense(s.state, s.matrix, s.context);
  s.check_created(s.linear_solver, "SUNLinSol_Dense");
  s.cvode = CVodeCreate(CV_BDF, s.context);
  s.check_created(s.cvode, "CVodeCreate");
  // The integrator's messages are kept for our own error text instead of being printed.
  s.check(CVodeSetErrHandlerFn(s.cvode, &Impl::record_message, &s), "CVodeSetErrHandlerFn");
  s.check(CVodeInit(s.cvode, &Impl::evaluate_rhs, 0, s.state), "CVodeInit");
  s.check(CVodeSetUserData(s.cvode, &s), "CVodeSetUserData");
  s.check(CVodeSVtolerances(s.cvode, s.relative_tolerance, s.absolute_tolerances),
          "CVodeSVtolerances");
  s.check(CVodeSetLinearSolver(s.cvode, s.linear_solver, s.matrix), "CVodeSetLinearSolver");
  s.check(CVodeSetMaxNumSteps(s.cvode, kMaxStepsPerOutput), "CVodeSetMaxNumSteps");
}

StiffSolver::~StiffSolver() = default;
StiffSolver::StiffSolver(StiffSolver&&) noexcept = default;
StiffSolver& StiffSolver::operator=(StiffSolver&&) noexcept = default;

std::size_t StiffSolver::size() const {
  return impl_->n;
}

const StiffSolver::Statistics& StiffSolver::statistics() const {
  return impl_->statistics;
}

void StiffSolver::integrate(RightHandSide rhs, Jacobian jacobian, std::span<const double> times,
                            std::span<double> y, Observer observer) {
  Impl& s = *impl_;
  if (y.size() != s.n) {
    error("Stiff solver: a state of " + std::to_string(y.size()) + " elements was given to a " +
          std::to_string(s.n) + "-state system.");
  }
  if (times.size() < 2) {
    error("Stiff solver: at least two output times are needed (a start and an end), got " +
          std::to_string(times.size()) + ".");
  }
  for (std::size_t k = 1; k < times.size(); ++k) {
    if (!(times[k] > times[k - 1])) error("Stiff solver: the output times must increase.");
  }

  double* state = N_VGetArrayPointer(s.state);
  for (std::size_t i = 0; i < s.n; ++i) state[i] = y[i];
  s.rhs = rhs;
  s.jacobian = jacobian;
  s.callee_exception = nullptr;
  s.last_message.clear();
  s.nonfinite_seen = false;
  s.check(CVodeReInit(s.cvode, times[0], s.state), "CVodeReInit");
  s.check(CVodeSetJacFn(s.cvode, jacobian ? &Impl::evaluate_jacobian : nullptr), "CVodeSetJacFn");
  // The first step is left to CVODE's estimate: handing on the previous call's last step
  // was measured to cost more work, since the restart is at first order, where that step
  // is too long and fails the error test. The integrator never steps past the last output:
  // the state there is a step's own result, not an interpolant, and no work is wasted.
  s.check(CVodeSetStopTime(s.cvode, times.back()), "CVodeSetStopTime");

  int code = CV_SUCCESS;
  for (std::size_t k = 1; k < times.size() && code >= 0; ++k) {
    double reached = times[k - 1];
    code = CVode(s.cvode, times[k], s.state, &reached, CV_NORMAL);
    if (code >= 0 && observer) observer(reached, std::span<const double>(state, s.n));
  }
  s.rhs = {};
  s.jacobian = {};
  if (s.callee_exception) std::rethrow_exception(s.callee_exception);
  s.check(code, "CVode");

  for (std::size_t i = 0; i < s.n; ++i) y[i] = state[i];
  s.accumulate_statistics();
}

}  // namespace kelvora
