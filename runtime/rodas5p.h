#pragma once
// The coefficients of Rodas5P (Steinebach, 2023): a linearly implicit Rosenbrock method of
// 8 stages, order 5 with an embedded solution of order 4, stiffly accurate (both solutions
// are stage values, so R(infinity) = 0 and the method is L-stable).
//
// The coefficients are in the transformed form of Hairer and Wanner (Solving ODEs II,
// IV.7), which needs no matrix-vector products with the Jacobian. For an autonomous system
// y' = f(y) with Jacobian J, step size h and W = I / (h gamma) - J, stage i solves
//   W u_i = f(y0 + sum_{j<i} a[i][j] u_j) + sum_{j<i} (c[i][j] / h) u_j.
// Rows 7 and 8 of `a` follow from stiff accuracy: the argument of stage 7 is that of stage 6
// plus u_6, the argument of stage 8 is that of stage 7 plus u_7, the embedded (order 4)
// solution is the argument of stage 8 and the solution (order 5) is that plus u_8, so u_8
// is the error estimate. The tests check the order conditions of both solutions on every
// rooted tree up to order 5 and the stability function at infinity.

#include <array>
#include <cstddef>

namespace kelvora::rodas5p {

inline constexpr std::size_t kStages = 8;
inline constexpr int kOrder = 5;          // the solution
inline constexpr int kEmbeddedOrder = 4;  // the error estimate's reference

// The diagonal of the method's gamma matrix, the same for every stage.
inline constexpr double kGamma = 0.21193756319429014;

using Coefficients = std::array<std::array<double, kStages>, kStages>;

// a[i][j], strictly lower triangular (rows and columns counted from 0).
inline constexpr Coefficients kA = {{
    {},
    {3.0},
    {2.849394379747939, 0.45842242204463923},
    {-6.954028509809101, 2.489845061869568, -10.358996098473584},
    {2.8029986275628964, 0.5072464736228206, -0.3988312541770524, -0.04721187230404641},
    {-7.502846399306121, 2.561846144803919, -11.627539656261098, -0.18268767659942256,
     0.030198172008377946},
    {-7.502846399306121, 2.561846144803919, -11.627539656261098, -0.18268767659942256,
     0.030198172008377946, 1.0},
    {-7.502846399306121, 2.561846144803919, -11.627539656261098, -0.18268767659942256,
     0.030198172008377946, 1.0, 1.0},
}};

// Whether row i of `a` is row i - 1 with one more entry (rows 6 and 7 by stiff accuracy):
// the argument of stage i is then that of stage i - 1 plus a[i][i-1] u_{i-1}, the same sum
// in the same order as when it is formed afresh.
inline constexpr std::array<bool, kStages> kExtendsPreviousRow = [] {
  std::array<bool, kStages> extends{};
  for (std::size_t i = 2; i < kStages; ++i) {
    extends[i] = true;
    for (std::size_t j = 0; j + 1 < i; ++j) extends[i] = extends[i] && kA[i][j] == kA[i - 1][j];
  }
  return extends;
}();

// c[i][j], strictly lower triangular; divided by h where used.
inline constexpr Coefficients kC = {{
    {},
    {-14.155112264123755},
    {-17.97296035885952, -2.859693295451294},
    {147.12150275711716, -1.41221402718213, 71.68940251302358},
    {165.43517024871676, -0.4592823456491126, 42.90938336958603, -5.961986721573306},
    {24.854864614690072, -3.0009227002832186, 47.4931110020768, 5.5814197821558125,
     -0.6610691825249471},
    {30.91273214028599, -3.1208243349937974, 77.79954646070892, 34.28646028294783,
     -19.097331116725623, -28.087943162872662},
    {37.80277123390563, -3.2571969029072276, 112.26918849496327, 66.9347231244047,
     -40.06618937091002, -54.66780262877968, -9.48861652309627},
}};

// Weights of the transformed stages u_j in the solution and in the embedded solution: the
// solution is y0 + sum m[j] u_j. Both follow from stiff accuracy (last rows of `a`).
inline constexpr std::array<double, kStages> kSolutionWeights = {-7.502846399306121,
                                                                 2.561846144803919,
                                                                 -11.627539656261098,
                                                                 -0.18268767659942256,
                                                                 0.030198172008377946,
                                                                 1.0,
                                                                 1.0,
                                                                 1.0};
inline constexpr std::array<double, kStages> kEmbeddedWeights = {-7.502846399306121,
                                                                 2.561846144803919,
                                                                 -11.627539656261098,
                                                                 -0.18268767659942256,
                                                                 0.030198172008377946,
                                                                 1.0,
                                                                 1.0,
                                                                 0.0};

}  // namespace kelvora::rodas5p
