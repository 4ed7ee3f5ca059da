#pragma once
// The fed-batch penicillin fermentation model: the right-hand side of nine ordinary
// differential equations and their Jacobian.
//
// The vessel is stirred, aerated and fed with glucose. The model covers biomass growth and
// death, penicillin production and hydrolysis, oxygen transfer and uptake, carbon dioxide
// evolution, the hydrogen-ion balance under growth and acid/base dosing, the energy balance
// with a hot- or cold-water loop, and the volume change by feed, dosing and evaporation.
// Time is in hours, so every derivative is per hour. The model is a pure function: it keeps
// nothing between calls, allocates nothing and tests no argument against a range (a zero
// volume, hydrogen-ion concentration, `cb`, `step1` or `Fc` gives non-finite derivatives).

#include <array>
#include <cstddef>

namespace kelvora {

// The state: substrate (g/L), dissolved oxygen (mmole/L), biomass (g/L), penicillin (g/L),
// volume (L), carbon dioxide (mmole/L), hydrogen ions (mol/L), temperature (K) and the heat
// generated since the start of the batch (cal). Index k holds element k + 1 of `y`.
using State = std::array<double, 9>;
inline constexpr std::size_t kStateSize = 9;

// The model inputs, the 14 elements of `inp1` in order; constant over one sampling interval.
struct ModelInputs {
  double a;      // dissolved oxygen saturation concentration `clstar` (mmole/L)
  double F;      // substrate feed rate (L/h)
  double fgg;    // aeration rate (L/h)
  double pww;    // agitator power (W)
  double Tf;     // substrate feed temperature (K)
  double Fc;     // heat-exchange water flow rate (L/h), always positive
  double b;      // 1 heating with hot water, 0 cooling with cold water
  double Fb;     // base flow rate (L/h)
  double Fa;     // acid flow rate (L/h)
  double cab;    // acid/base concentration in effect (cb while pH control is on, else 0)
  double cb;     // concentration of the acid and base solutions
  double step1;  // dosing step over which acid and base additions are counted (h)
  double d1;     // 1 while acid or base is dosed, else 0
  double tfl;    // 1 while the temperature loop is active, else 0
};

// The intermediate quantities of one evaluation, in the order they are computed.
struct ModelIntermediates {
  double a9;      // heat-transfer coefficient of the water loop
  double clstar;  // dissolved oxygen saturation
  double kox;     // oxygen saturation constant of growth
  double kop;     // oxygen saturation constant of production
  double c1;      // substrate limitation of growth
  double c2;      // oxygen limitation of growth
  double c3;      // substrate dependence of production, with inhibition
  double c4;      // oxygen dependence of production
  double c6;      // specific death rate
  double c7;      // temperature factor of growth
  double c8;      // pH factor of growth
  double c9;      // biomass derivative
  double c5;      // heat generation rate
  double c10;     // volume derivative
  double kla;     // volumetric oxygen transfer coefficient
  double B;       // charge-balance coefficient after one dosing step
};

// Evaluates the intermediate quantities for state `y` and inputs `in`, each formula as
// written with products and sums from left to right.
ModelIntermediates vatmodel_intermediates(const State& y, const ModelInputs& in);

// The time derivatives of the nine states at `y` under inputs `in`. Deterministic: the
// same arguments give the same bits. Does not allocate.
State vatmodel(const State& y, const ModelInputs& in);

// The Jacobian d(dy)/dy of `vatmodel`, dense and column-major: the derivative of dy[i] with
// respect to y[j] sits at index j * kStateSize + i (the storage order of the solver's
// dense matrices). Analytic; does not allocate.
using ModelJacobian = std::array<double, kStateSize * kStateSize>;
ModelJacobian vatmodel_jacobian(const State& y, const ModelInputs& in);

}  // namespace kelvora
