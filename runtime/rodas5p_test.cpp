// The Rodas5P coefficients against the order conditions of Rosenbrock methods, derived here
// from the B-series of one step rather than copied from a table of formulas.
#include "runtime/rodas5p.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstddef>
#include <vector>

namespace kelvora {
namespace {

constexpr auto kS = static_cast<int>(rodas5p::kStages);
using StageMatrix = Eigen::Matrix<double, kS, kS>;
using StageVector = Eigen::Matrix<double, kS, 1>;

// A rooted tree as the indices of its children's trees in the forest (children sorted, so
// every tree appears once).
struct Tree {
  int order;
  std::vector<std::size_t> children;
};

// All rooted trees up to `max_order`, in increasing order. A tree of order n is a root whose
// children form a multiset of trees with orders summing to n - 1.
std::vector<Tree> rooted_trees(int max_order) {
  std::vector<Tree> forest = {{1, {}}};
  for (int n = 2; n <= max_order; ++n) {
    const std::size_t known = forest.size();
    std::vector<std::size_t> children;
    auto extend = [&](auto&& self, int remaining, std::size_t smallest) -> void {
      if (remaining == 0) {
        forest.push_back({n, children});
        return;
      }
      for (std::size_t k = smallest; k < known; ++k) {
        if (forest[k].order > remaining) continue;
        children.push_back(k);
        self(self, remaining - forest[k].order, k);
        children.pop_back();
      }
    };
    extend(extend, n - 1, 0);
  }
  return forest;
}

// The method in the original (untransformed) form of a Rosenbrock method,
//   k_i = h f(y0 + sum alpha_ij k_j) + h J sum gamma_ij k_j,  y1 = y0 + sum b_j k_j,
// recovered from the transformed coefficients: Gamma^-1 = I / gamma - C, alpha = A Gamma,
// b = m Gamma.
struct OriginalForm {
  StageMatrix alpha, gamma;
  StageVector b, b_embedded;
};

OriginalForm original_form() {
  StageMatrix A = StageMatrix::Zero(), C = StageMatrix::Zero();
  StageVector m, m_embedded;
  for (int i = 0; i < kS; ++i) {
    for (int j = 0; j < kS; ++j) {
      A(i, j) = rodas5p::kA[i][j];
      C(i, j) = rodas5p::kC[i][j];
    }
    m(i) = rodas5p::kSolutionWeights[i];
    m_embedded(i) = rodas5p::kEmbeddedWeights[i];
  }
  const StageMatrix gamma_inverse = StageMatrix::Identity() / rodas5p::kGamma - C;
  OriginalForm f;
  f.gamma = gamma_inverse.inverse();
  f.alpha = A * f.gamma;
  f.b = (m.transpose() * f.gamma).transpose();
  f.b_embedded = (m_embedded.transpose() * f.gamma).transpose();
  return f;
}

// B-series coefficients of the stage increments k_i for every tree: h f(Y_i) contributes the
// product of the children's coefficients of Y_i - y0 = sum alpha_ij k_j, and h J sum gamma_ij
// k_j contributes to trees whose root has exactly one child. The exact flow's coefficient
// of a tree is 1 / (its order times its children's exact coefficients' inverses).
struct Weights {
  std::vector<StageVector> stage;
  std::vector<double> exact;
};

Weights tree_weights(const std::vector<Tree>& forest, const OriginalForm& f) {
  Weights w;
  for (const Tree& t : forest) {
    StageVector k = StageVector::Ones();
    double exact = 1.0 / t.order;
    for (const std::size_t c : t.children) {
      k = k.cwiseProduct(f.alpha * w.stage[c]);
      exact *= w.exact[c];
    }
    if (t.children.size() == 1) k += f.gamma * w.stage[t.children[0]];
    w.stage.push_back(k);
    w.exact.push_back(exact);
  }
  return w;
}

// Rounding of 17-digit coefficients of size up to ~150, through one 8x8 inverse.
constexpr double kConditionTolerance = 1e-12;

TEST(Rodas5p, SolutionsMeetTheOrderConditionsOfTheirOrders) {
  const std::vector<Tree> forest = rooted_trees(rodas5p::kOrder + 1);
  const OriginalForm f = original_form();
  const Weights w = tree_weights(forest, f);
  double embedded_worst_at_5 = 0, solution_worst_at_6 = 0;
  for (std::size_t t = 0; t < forest.size(); ++t) {
    const double solution = f.b.dot(w.stage[t]) - w.exact[t];
    const double embedded = f.b_embedded.dot(w.stage[t]) - w.exact[t];
    const int order = forest[t].order;
    if (order <= rodas5p::kOrder) {
      EXPECT_NEAR(solution, 0, kConditionTolerance) << "tree " << t << " of order " << order;
    } else {
      solution_worst_at_6 = std::max(solution_worst_at_6, std::fabs(solution));
    }
    if (order <= rodas5p::kEmbeddedOrder) {
      EXPECT_NEAR(embedded, 0, kConditionTolerance) << "tree " << t << " of order " << order;
    } else if (order == rodas5p::kEmbeddedOrder + 1) {
      embedded_worst_at_5 = std::max(embedded_worst_at_5, std::fabs(embedded));
    }
  }
  // The orders are exact, not higher: the error estimate measures a real difference, and the
  // tree set reaches past the claimed order.
  EXPECT_GT(embedded_worst_at_5, 1e-4);
  EXPECT_GT(solution_worst_at_6, 1e-4);
}

// For y' = lambda y the step is y1 = R(z) y0 with R(z) = 1 + z b (I - z beta)^-1 1 and beta =
// alpha + gamma; as z -> -infinity, R -> 1 - b beta^-1 1, which stiff accuracy makes 0.
TEST(Rodas5p, BothSolutionsDampInfinitelyStiffModes) {
  const OriginalForm f = original_form();
  const StageMatrix beta = f.alpha + f.gamma;
  const StageVector ones = StageVector::Ones();
  EXPECT_NEAR(1 - f.b.dot(beta.inverse() * ones), 0, kConditionTolerance);
  EXPECT_NEAR(1 - f.b_embedded.dot(beta.inverse() * ones), 0, kConditionTolerance);
  for (const double z : {-1.0, -10.0, -1e3, -1e6}) {
    const double R = 1 + z * f.b.dot((StageMatrix::Identity() - z * beta).inverse() * ones);
    EXPECT_LT(std::fabs(R), 1) << "z = " << z;
  }
}

// Stiff accuracy in the transformed form: the solution weights are the last row of `a` plus
// the last stage, the embedded ones that row alone; every stage of the last three sits at
// the step's end (the sum of its alpha row is 1).
TEST(Rodas5p, LastStagesSitAtTheStepEnd) {
  const OriginalForm f = original_form();
  for (int i = 5; i < kS; ++i) {
    EXPECT_NEAR(f.alpha.row(i).sum(), 1, kConditionTolerance) << "stage " << i + 1;
  }
  for (int j = 0; j < kS - 1; ++j) {
    EXPECT_EQ(rodas5p::kSolutionWeights[j], rodas5p::kA[kS - 1][j]);
    EXPECT_EQ(rodas5p::kEmbeddedWeights[j], rodas5p::kA[kS - 1][j]);
  }
  EXPECT_EQ(rodas5p::kSolutionWeights[kS - 1], 1);
  EXPECT_EQ(rodas5p::kEmbeddedWeights[kS - 1], 0);
}

}  // namespace
}  // namespace kelvora
