#pragma once
// The linear solve of a Rosenbrock step for a system with driven states: states that no other
// state's derivative depends on, and whose own derivative depends on any of them only through
// itself (in the fermentation model, penicillin and carbon dioxide are such by-products).
// Their columns of the iteration matrix W are zero off the diagonal, so W is, after ordering
// the other states first,
//   [ A  0 ]
//   [ B  D ]   with D diagonal,
// and W x = b is A x_A = b_A (an LU with partial pivoting of the smaller A,
// runtime/fixed_lu.h), then x_d = (b_d - B_d x_A) / D_d for each driven state d. At the
// model's size this is a 7 x 7 factorisation in place of a 9 x 9, about half the work.
//
// The caller promises the structure: the off-diagonal entries of the driven states' columns
// are never read. Allocates nothing.
//
// Example:
//   DrivenStatesLu<3, std::array<std::size_t, 1>{2}> lu;  // state 2 is driven
//   lu.factor(W);   // W row-major, W(0, 2) == W(1, 2) == 0
//   lu.solve(b);    // b now holds x

#include <array>
#include <cmath>
#include <cstddef>

#include "runtime/fixed_lu.h"
#include "runtime/unroll.h"

namespace kelvora {

template <std::size_t N, auto Driven>
class DrivenStatesLu {
  static constexpr std::size_t kDriven = Driven.size();
  static constexpr std::size_t kCoupled = N - kDriven;

  // The coupled states in ascending order.
  static constexpr std::array<std::size_t, kCoupled> coupled_states() {
    std::array<std::size_t, kCoupled> coupled{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < N; ++i) {
      bool driven = false;
      for (const std::size_t d : Driven) driven = driven || d == i;
      if (!driven) coupled[next++] = i;
    }
    return coupled;
  }
  static constexpr std::array<std::size_t, kCoupled> kCoupledStates = coupled_states();

  static_assert(kDriven < N, "at least one state must be coupled");
  static_assert(
      [] {
        for (std::size_t k = 0; k < kDriven; ++k) {
          if (Driven[k] >= N) return false;
          for (std::size_t m = 0; m < k; ++m) {
            if (Driven[m] == Driven[k]) return false;
          }
        }
        return true;
      }(),
      "the driven states must be distinct states of the system");

 public:
  using Matrix = std::array<double, N * N>;  // row-major: W(i, j) at i * N + j
  using Vector = std::array<double, N>;

  // Factorises `w`. Returns false, leaving the object unusable for `solve`, when the coupled
  // block is singular or not finite, or a driven state's diagonal entry is zero or not finite.
  bool factor(const Matrix& w) {
    typename FixedLu<kCoupled>::Matrix coupled;
    KELVORA_UNROLL for (std::size_t i = 0; i < kCoupled; ++i) {
      KELVORA_UNROLL for (std::size_t j = 0; j < kCoupled; ++j) {
        coupled[i * kCoupled + j] = w[kCoupledStates[i] * N + kCoupledStates[j]];
      }
    }
    KELVORA_UNROLL for (std::size_t k = 0; k < kDriven; ++k) {
      const double diagonal = w[Driven[k] * N + Driven[k]];
      if (diagonal == 0 || !std::isfinite(diagonal)) return false;
      inverse_diagonal_[k] = 1 / diagonal;
      KELVORA_UNROLL for (std::size_t j = 0; j < kCoupled; ++j) {
        driving_[k][j] = w[Driven[k] * N + kCoupledStates[j]];
      }
    }
    return coupled_lu_.factor(coupled);
  }

  // Overwrites `b` with the solution x of W x = b, for the W of the last successful factor().
  void solve(Vector& b) const {
    typename FixedLu<kCoupled>::Vector x;
    KELVORA_UNROLL for (std::size_t i = 0; i < kCoupled; ++i) x[i] = b[kCoupledStates[i]];
    coupled_lu_.solve(x);
    KELVORA_UNROLL for (std::size_t k = 0; k < kDriven; ++k) {
      double sum = b[Driven[k]];
      KELVORA_UNROLL for (std::size_t j = 0; j < kCoupled; ++j) sum -= driving_[k][j] * x[j];
      b[Driven[k]] = sum * inverse_diagonal_[k];
    }
    KELVORA_UNROLL for (std::size_t i = 0; i < kCoupled; ++i) b[kCoupledStates[i]] = x[i];
  }

 private:
  FixedLu<kCoupled> coupled_lu_;
  // Row B_d of each driven state, over the coupled states.
  std::array<std::array<double, kCoupled>, kDriven> driving_{};
  std::array<double, kDriven> inverse_diagonal_{};
};

}  // namespace kelvora
