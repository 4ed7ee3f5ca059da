#pragma once
// A stiff ODE integrator for small dense systems: variable-order BDF with Newton iteration
// and a dense direct linear solver (SUNDIALS CVODE).
//
// One StiffSolver serves many integrations of the same size: it allocates all its storage
// once, at construction, and every `integrate` call re-initialises the method at the start
// time (the history of the previous call is dropped, so the right-hand side may change
// between calls, as a piecewise-constant input does at each sampling instant). An
// integration allocates nothing. Errors of the integrator end the run as a RunError that
// names the failing integrator function, its return code, the time reached and the
// integrator's own explanation.
//
// Example:
//   StiffSolver solver(2, {.relative = 1e-8, .absolute = {1e-8, 1e-8}});
//   auto rhs = [](double, std::span<const double> y, std::span<double> dy) {
//     dy[0] = -1000 * (y[0] - y[1]);
//     dy[1] = -y[1];
//   };
//   std::array<double, 2> y = {0, 1};
//   const std::array<double, 3> times = {0, 0.5, 1};
//   solver.integrate(rhs, {}, times, y);  // y now holds the state at t = 1

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvora {

// A non-owning reference to a callable, cheap to pass by value; the referenced callable must
// outlive every call through the reference. A default-constructed reference is empty.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  FunctionRef() = default;

  // Any callable object except a plain function.
  template <class F,
            class = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                                     !std::is_function_v<std::remove_reference_t<F>> &&
                                     std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F&& f)  // NOLINT: implicit, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  // A plain function (POSIX lets a function pointer travel as a data pointer).
  FunctionRef(R (*function)(Args...))  // NOLINT: implicit
      : object_(reinterpret_cast<void*>(function)), call_(function ? &call_function : nullptr) {}

  explicit operator bool() const { return call_ != nullptr; }
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  static R call_function(void* function, Args... args) {
    return reinterpret_cast<R (*)(Args...)>(function)(std::forward<Args>(args)...);
  }

  void* object_ = nullptr;
  R (*call_)(void*, Args...) = nullptr;
};

class StiffSolver {
 public:
  // The error control: the local error estimate e_i of every state must satisfy
  // |e_i| <= relative * |y_i| + absolute[i]. Setting absolute[i] = relative * scale_i makes
  // a state's error relative to its own size, and never finer than relative to its scale.
  struct Tolerances {
    double relative = 1e-8;
    std::vector<double> absolute;  // one per state, each > 0
  };

  // dydt = f(t, y); the callee writes all of dydt. A non-finite derivative makes the
  // integrator retry with a smaller step, and fail with a RunError if that does not help.
  using RightHandSide =
      FunctionRef<void(double t, std::span<const double> y, std::span<double> dydt)>;
  // The Jacobian df/dy at (t, y), written column-major: df_i/dy_j at index j * n + i. The
  // callee writes every entry.
  using Jacobian =
      FunctionRef<void(double t, std::span<const double> y, std::span<double> column_major)>;
  // Called with each requested output time after the first and the state there.
  using Observer = FunctionRef<void(double t, std::span<const double> y)>;

  // Work counted over all calls since construction.
  struct Statistics {
    long rhs_evaluations = 0;  // including those of a difference-quotient Jacobian
    long jacobian_evaluations = 0;
    long steps = 0;
    long error_test_failures = 0;
    long convergence_failures = 0;
  };

  // Allocates an integrator for `n` states. Raises a RunError when the tolerances do not
  // hold one positive absolute tolerance per state or a positive relative tolerance.
  StiffSolver(std::size_t n, Tolerances tolerances);
  ~StiffSolver();
  StiffSolver(StiffSolver&&) noexcept;
  StiffSolver& operator=(StiffSolver&&) noexcept;

  // Integrates dy/dt = rhs(t, y) from times[0], where `y` holds the start state, through
  // the increasing output times times[1], times[2], ...; on return `y` holds the state at
  // times.back() and `observer`, when given, has seen every output. The integrator never
  // steps past times.back(), and it starts each call with a step size of its own estimate.
  // `jacobian` may be empty, in which case the Jacobian is formed by difference quotients.
  // Raises a RunError for fewer than two times, times that do not increase, a `y` of the
  // wrong size, and any failure of the integrator; an exception thrown by a callee is
  // passed on unchanged. Allocates nothing, except the integrator's saved Jacobian on the
  // very first call.
  void integrate(RightHandSide rhs, Jacobian jacobian, std::span<const double> times,
                 std::span<double> y, Observer observer = {});

  std::size_t size() const;
  const Statistics& statistics() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora
