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
//
// The inputs stay constant over a sampling interval, so everything that depends only on the
// inputs and the parameters is computed once per interval (`interval_terms`) and the
// integrator's many calls use those terms. Each formula keeps its evaluation order, so the
// split changes no bit of any derivative; only the dissolved-oxygen power of production,
// y(2)^p with the standard p = 3, is formed as a product instead of through pow.
//
// Example:
//   const State y = {15, 1.16, 0.1, 0, 100, 0.5, 1e-5, 298, 0};  // a batch's start
//   const ModelInputs in = {1.16, 0.0426, 8.6, 30, 296, 2.220446049250313e-16, 0,
//                           1e-4, 1e-5, 3, 3, 0.01, 1, 1};
//   const IntervalTerms terms = interval_terms(in);  // once per sampling interval
//   State dy = vatmodel(y, terms);                   // per hour: dy[2], biomass, 0.0102 g/(L h)
//   ModelJacobian J = vatmodel_jacobian(y, terms);   // d dy[i] / d y[j] at J[j * kStateSize + i]

#include <array>
#include <cstddef>

#include "sim/model_parameters.h"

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

// The terms of the model that depend only on the inputs of an interval and the parameters,
// each formed exactly as it appears in the formulas.
struct IntervalTerms {
  ModelInputs in;
  ModelParameters p;
  double a9;                // heat-transfer coefficient of the water loop in use
  double kox_scale;         // 0.02 clstar: the oxygen saturation of growth at a full switch
  double mux_a1, mux_a3;    // growth's substrate and oxygen uptake rates
  double mup_a2, mup_a4;    // production's substrate and oxygen uptake rates
  double feed_substrate;    // F sf: substrate fed per hour
  double feed_and_dosing;   // F + d1 Fb cab / cb + d1 Fa cab / cb: volume added per hour
  double kla_scale;         // 70 sqrt(fgg): the aeration share of the oxygen transfer
  double acid_charge;       // d1 cab Fa step1: acid dosed over one dosing step
  double base_charge;       // d1 cab Fb step1: base dosed over one dosing step
  double base_volume;       // d1 Fb step1: base volume of one dosing step
  double acid_volume;       // d1 Fa step1: acid volume of one dosing step
  double water_flow_power;  // Fc^(a10 + 1), the numerator's power of the water flow
  double hot_water;         // b Th
  double cold_water;        // (1 - b) Tc
  double exchange_divisor;  // D = Fc + a9 Fc^a10 / 2000
};

// The terms of inputs `in` under parameters `p`; one call per sampling interval.
IntervalTerms interval_terms(const ModelInputs& in,
                             const ModelParameters& p = kStandardModelParameters);

// Evaluates the intermediate quantities for state `y` and inputs `in`, each formula as
// written with products and sums from left to right.
ModelIntermediates vatmodel_intermediates(const State& y, const ModelInputs& in,
                                          const ModelParameters& p = kStandardModelParameters);

// The time derivatives of the nine states at `y` under the inputs and parameters of `terms`.
// Deterministic: the same arguments give the same bits. Does not allocate.
State vatmodel(const State& y, const IntervalTerms& terms);
// The same for inputs `in` under parameters `p` (forms the interval terms first).
State vatmodel(const State& y, const ModelInputs& in,
               const ModelParameters& p = kStandardModelParameters);

// The Jacobian d(dy)/dy of `vatmodel`, dense and column-major: the derivative of dy[i] with
// respect to y[j] sits at index j * kStateSize + i (the storage order of the solver's
// dense matrices). Analytic; does not allocate.
using ModelJacobian = std::array<double, kStateSize * kStateSize>;
ModelJacobian vatmodel_jacobian(const State& y, const IntervalTerms& terms);
// The Jacobian and, in `dy`, vatmodel(y, terms) bit for bit, from one evaluation of the
// intermediates both are formed from (the exponentials and powers of the rate laws): every
// step of the batch integrator starts with both at the same state.
ModelJacobian vatmodel_jacobian(const State& y, const IntervalTerms& terms, State& dy);

// The driven states: penicillin (index 3) and carbon dioxide (index 5) are products that no
// other state's derivative depends on, and their own derivatives depend on them at most
// linearly in themselves. Their Jacobian columns are zero off the diagonal, for every state,
// input and parameter set; the batch integrator's linear solves rely on it.
inline constexpr std::array<std::size_t, 2> kDrivenStates = {3, 5};
ModelJacobian vatmodel_jacobian(const State& y, const ModelInputs& in,
                                const ModelParameters& p = kStandardModelParameters);

// The derivative of `vatmodel(y, terms)` with respect to the parameter `field` of the
// terms' parameter set, analytic for every field; the forward sensitivities of a batch
// (sim/sensitivities.h) are driven by it. Does not allocate.
State vatmodel_parameter_derivative(const State& y, const IntervalTerms& terms,
                                    double ModelParameters::*field);
// The same for the `count` fields of `fields` at once, into derivatives[0 .. count), sharing
// the model's intermediate quantities. (Plain pointers: this header stays C++17 for the
// benchmark's library integrator.)
void vatmodel_parameter_derivatives(const State& y, const IntervalTerms& terms,
                                    double ModelParameters::* const* fields, std::size_t count,
                                    State* derivatives);

}  // namespace kelvora
