#include "sim/fermentation_model.h"

#include <cmath>

namespace kelvora {
namespace {

// Literal constants of the formulas.
constexpr double kGasConstant = 1.987;         // cal/(mol K), in the Arrhenius terms
constexpr double kKoxScale = 0.02;             // oxygen saturation of growth, per clstar
constexpr double kKopScale = 0.0005;           // oxygen saturation of production
constexpr double kOxygenSwitchLevel = 0.58;    // DO (mmole/L) where the switch is half way
constexpr double kOxygenSwitchSharpness = 50;  // slope of the tanh switch (L/mmole)
constexpr double kKlaScale = 70;               // oxygen transfer: 70 sqrt(fgg) (P/V)^0.4
constexpr double kKlaPowerExponent = 0.4;
constexpr double kEvaporationRate = 0.0001;  // evaporation (1/h): 0.0001 V (e^(0.05 (T-273)) - 1)
constexpr double kEvaporationSlope = 0.05;   // 1/K, growth of evaporation with temperature
constexpr double kEvaporationZero = 273;     // K, where evaporation vanishes
constexpr double kWaterIonProduct = 1e-14;   // [H+][OH-] (mol/L)^2
constexpr double kFourWaterIonProduct = 4e-14;  // discriminant term of the charge balance
constexpr double kHeatTransferDivisor = 2000;   // water-side share of the heat-transfer term

// x^e, as products for the small whole exponents the model uses (the standard e is 3).
double power(double x, double e) {
  if (e == 3) return x * x * x;
  if (e == 2) return x * x;
  if (e == 1) return x;
  return std::pow(x, e);
}

// The positive root of h^2 + B h - Kw = 0 and the square root of its discriminant. For
// B <= 0 (an acid broth: every batch near its set point) the root is formed as written,
// (-B + sqrt(B^2 + 4 Kw)) / 2. For B > 0 (an alkaline broth, or a large base dose) that
// difference of two nearly equal numbers loses every digit once B is far above sqrt(Kw):
// the root is formed as 2 Kw / (B + sqrt(B^2 + 4 Kw)), the same number without cancellation.
struct ChargeBalanceRoot {
  double h;
  double sqrt_discriminant;
};
ChargeBalanceRoot charge_balance_root(double B) {
  const double s = std::sqrt(B * B + kFourWaterIonProduct);
  if (B <= 0) return {(-B + s) / 2, s};
  return {2 * kWaterIonProduct / (B + s), s};
}

// Whether a concentration is there to be taken up. Maintenance keeps consuming substrate and
// oxygen whatever is left, so a starved broth (no feed, or no aeration and agitation) drives
// either below zero within an interval. The uptake kinetics are Monod terms of the
// concentration: at a negative one they are no rate at all, and their denominators vanish
// just below zero (kp + S (1 + S/ki) at S near -kp = -2e-4 g/L), where the step size
// collapsed. Nothing is taken up from an empty broth: the growth and production factors
// c1 to c4 are 0 there, and every batch whose concentrations stay positive keeps its bits.
bool available(double concentration) {
  return concentration > 0;
}

// The hydrogen ions that biomass change releases (c9 > 0) or takes up (c9 < 0, the broth's
// biomass falling by death and dilution) are ck c9, whatever is left. In an alkaline broth
// (strong base dosing) the ions are so few that the uptake drove them to zero and below
// within an interval, where the pH and the growth factor c8 have no value and the step size
// collapsed. Below kScarceHydrogenIons (pH 8, the pH interlock's limit, never reached near
// the set point) the uptake fades in proportion to the ions left, so it cannot take more than
// there is; above, and for any release, ck c9 is as written.
constexpr double kScarceHydrogenIons = 1e-8;  // mol/L
bool scarce_hydrogen_ions(double c9, double H) {
  return c9 < 0 && H < kScarceHydrogenIons;
}

// Shared by kox and kop: close to 1 well below 0.58 mmole/L DO, close to 0 well above.
double oxygen_switch(double dissolved_oxygen) {
  return 1 + std::tanh(kOxygenSwitchSharpness * (kOxygenSwitchLevel - dissolved_oxygen));
}

ModelIntermediates intermediates(const State& y, const IntervalTerms& t) {
  const ModelParameters& p = t.p;
  const ModelInputs& in = t.in;
  ModelIntermediates m;
  m.a9 = t.a9;
  m.clstar = in.a;
  const double sw = oxygen_switch(y[1]);
  m.kox = t.kox_scale * sw / 2;
  m.kop = kKopScale * sw / 2;
  const bool substrate = available(y[0]), oxygen = available(y[1]);
  m.c1 = substrate ? y[0] / (p.kx * y[2] + y[0]) : 0;
  m.c2 = oxygen ? y[1] / (m.kox * y[2] + y[1]) : 0;
  m.c3 = substrate ? y[0] / (p.kp + y[0] * (1 + y[0] / p.ki)) : 0;
  const double oxygen_p = power(y[1], p.p);
  m.c4 = oxygen ? oxygen_p / (m.kop * y[2] + oxygen_p) : 0;
  m.c6 = p.kdd * std::exp(-p.Ed / (kGasConstant * y[7]));
  m.c7 = p.kdg * std::exp(-p.Eg / (kGasConstant * y[7]));
  m.c8 = 1 / (1 + p.k1 / y[6] + y[6] / p.k2);
  m.c9 = y[2] * (p.mux * m.c1 * m.c2 * m.c8 * m.c7 - in.F / y[4] - m.c6);
  m.c5 = p.rq1 * m.c9 * y[4] + p.rq2 * y[2] * y[4];
  m.c10 = t.feed_and_dosing -
          kEvaporationRate * y[4] * (std::exp(kEvaporationSlope * (y[7] - kEvaporationZero)) - 1);
  m.kla = t.kla_scale * std::pow(in.pww / y[4], kKlaPowerExponent);
  m.B = ((kWaterIonProduct / y[6] - y[6]) * y[4] - t.acid_charge + t.base_charge) /
        (y[4] + t.base_volume + t.acid_volume);
  return m;
}

}  // namespace

IntervalTerms interval_terms(const ModelInputs& in, const ModelParameters& p) {
  IntervalTerms t;
  t.in = in;
  t.p = p;
  t.a9 = in.b == 1 ? p.a9_heating : p.a9_cooling;
  t.kox_scale = kKoxScale * in.a;
  t.mux_a1 = p.mux * p.a1;
  t.mux_a3 = p.mux * p.a3;
  t.mup_a2 = p.mup * p.a2;
  t.mup_a4 = p.mup * p.a4;
  t.feed_substrate = in.F * p.sf;
  t.feed_and_dosing = in.F + in.d1 * in.Fb * in.cab / in.cb + in.d1 * in.Fa * in.cab / in.cb;
  t.kla_scale = kKlaScale * std::sqrt(in.fgg);
  t.acid_charge = in.d1 * in.cab * in.Fa * in.step1;
  t.base_charge = in.d1 * in.cab * in.Fb * in.step1;
  t.base_volume = in.d1 * in.Fb * in.step1;
  t.acid_volume = in.d1 * in.Fa * in.step1;
  t.water_flow_power = std::pow(in.Fc, p.a10 + 1);
  t.hot_water = in.b * p.Th;
  t.cold_water = (1 - in.b) * p.Tc;
  t.exchange_divisor = in.Fc + t.a9 * std::pow(in.Fc, p.a10) / kHeatTransferDivisor;
  return t;
}

ModelIntermediates vatmodel_intermediates(const State& y, const ModelInputs& in,
                                          const ModelParameters& p) {
  return intermediates(y, interval_terms(in, p));
}

namespace {

// The derivatives from the intermediates of the same state.
State derivatives(const State& y, const IntervalTerms& t, const ModelIntermediates& m) {
  const ModelParameters& p = t.p;
  const ModelInputs& in = t.in;
  State dy;
  dy[0] =
      -y[2] * (t.mux_a1 * m.c1 * m.c2 * m.c8 * m.c7 + t.mup_a2 * m.c3 * m.c4 + p.mx - p.a1 * m.c6) +
      t.feed_substrate / y[4] - y[0] * m.c10 / y[4];
  dy[1] =
      -y[2] * (t.mux_a3 * m.c1 * m.c2 * m.c8 * m.c7 + t.mup_a4 * m.c3 * m.c4 + p.mo - p.a3 * m.c6) +
      m.kla * (m.clstar - y[1]) - y[1] * in.F / y[4];
  dy[2] = m.c9;
  dy[3] = p.mup * m.c3 * m.c4 * y[2] - p.k * y[3] - y[3] * in.F / y[4];
  dy[4] = m.c10;
  dy[5] = p.a5 * y[2] * (p.mux * m.c1 * m.c2 * m.c8 * m.c7 - in.F / y[4] - m.c6 + p.mc) + p.k4;
  // Hydrogen ions: released by growth, and relaxed over one dosing step towards the positive
  // root of h^2 + B h - Kw = 0, the concentration the dose of that step would give.
  const double exchanged = scarce_hydrogen_ions(m.c9, y[6])
                               ? p.ck * m.c9 * (y[6] / kScarceHydrogenIons)
                               : p.ck * m.c9;
  dy[6] = exchanged + (charge_balance_root(m.B).h - y[6]) / in.step1;
  // Energy: heat accumulated in the broth, the feed at its own temperature, and the water loop.
  const double N = (p.rcp / y[4]) * m.a9 * t.water_flow_power * (y[7] - t.hot_water - t.cold_water);
  dy[7] = p.rcp * y[8] / y[4] + in.F * (in.Tf - y[7]) / y[4] - in.tfl * (N / t.exchange_divisor);
  dy[8] = m.c5;
  return dy;
}

}  // namespace

State vatmodel(const State& y, const IntervalTerms& t) {
  return derivatives(y, t, intermediates(y, t));
}

State vatmodel(const State& y, const ModelInputs& in, const ModelParameters& p) {
  return vatmodel(y, interval_terms(in, p));
}

namespace {

// Partial derivatives of the intermediates that depend on the state, named d<quantity>_d<state>.
struct IntermediateSlopes {
  double dc1_dS, dc1_dX;
  double dc2_dO, dc2_dX;
  double dc3_dS;
  double dc4_dO, dc4_dX;
  double dc6_dT, dc7_dT;
  double dc8_dH;
  // Growth rate g = mux c1 c2 c8 c7.
  double g, dg_dS, dg_dO, dg_dX, dg_dH, dg_dT;
  // Biomass derivative c9 = X (g - F/V - c6).
  double dc9_dS, dc9_dO, dc9_dX, dc9_dV, dc9_dH, dc9_dT;
  double dc10_dV, dc10_dT;
  double dkla_dV;
  double dB_dH, dB_dV;
};

IntermediateSlopes intermediate_slopes(const State& y, const IntervalTerms& t,
                                       const ModelIntermediates& m) {
  const ModelParameters& p = t.p;
  const ModelInputs& in = t.in;
  const double S = y[0], O = y[1], X = y[2], V = y[4], H = y[6], T = y[7];
  IntermediateSlopes s;
  // d tanh(u)/du = 1 - tanh(u)^2, and the switch is 1 + tanh(50 (0.58 - O)).
  const double th = std::tanh(kOxygenSwitchSharpness * (kOxygenSwitchLevel - O));
  const double dsw_dO = -kOxygenSwitchSharpness * (1 - th * th);
  const double dkox_dO = kKoxScale * m.clstar * dsw_dO / 2;
  const double dkop_dO = kKopScale * dsw_dO / 2;

  const double den1 = p.kx * X + S;
  s.dc1_dS = p.kx * X / (den1 * den1);
  s.dc1_dX = -S * p.kx / (den1 * den1);
  const double den2 = m.kox * X + O;
  s.dc2_dO = X * (m.kox - O * dkox_dO) / (den2 * den2);
  s.dc2_dX = -O * m.kox / (den2 * den2);
  const double den3 = p.kp + S * (1 + S / p.ki);
  s.dc3_dS = (p.kp - S * S / p.ki) / (den3 * den3);
  // c4 = O^p / (kop X + O^p): d/dO = X O^(p-1) (p kop - O dkop/dO) / den^2.
  const double oxygen_p = power(O, p.p);
  const double den4 = m.kop * X + oxygen_p;
  s.dc4_dO = X * power(O, p.p - 1) * (p.p * m.kop - O * dkop_dO) / (den4 * den4);
  s.dc4_dX = -oxygen_p * m.kop / (den4 * den4);
  if (!available(S)) s.dc1_dS = s.dc1_dX = s.dc3_dS = 0;  // c1 = c3 = 0 in an empty broth
  if (!available(O)) s.dc2_dO = s.dc2_dX = s.dc4_dO = s.dc4_dX = 0;
  s.dc6_dT = m.c6 * p.Ed / (kGasConstant * T * T);
  s.dc7_dT = m.c7 * p.Eg / (kGasConstant * T * T);
  s.dc8_dH = -m.c8 * m.c8 * (-p.k1 / (H * H) + 1 / p.k2);

  s.g = p.mux * m.c1 * m.c2 * m.c8 * m.c7;
  s.dg_dS = p.mux * s.dc1_dS * m.c2 * m.c8 * m.c7;
  s.dg_dO = p.mux * m.c1 * s.dc2_dO * m.c8 * m.c7;
  s.dg_dX = p.mux * (s.dc1_dX * m.c2 + m.c1 * s.dc2_dX) * m.c8 * m.c7;
  s.dg_dH = p.mux * m.c1 * m.c2 * s.dc8_dH * m.c7;
  s.dg_dT = p.mux * m.c1 * m.c2 * m.c8 * s.dc7_dT;

  s.dc9_dS = X * s.dg_dS;
  s.dc9_dO = X * s.dg_dO;
  s.dc9_dX = (s.g - in.F / V - m.c6) + X * s.dg_dX;
  s.dc9_dV = X * in.F / (V * V);
  s.dc9_dH = X * s.dg_dH;
  s.dc9_dT = X * (s.dg_dT - s.dc6_dT);

  const double evaporation = std::exp(kEvaporationSlope * (T - kEvaporationZero));
  s.dc10_dV = -kEvaporationRate * (evaporation - 1);
  s.dc10_dT = -kEvaporationRate * V * kEvaporationSlope * evaporation;
  s.dkla_dV = -kKlaPowerExponent * m.kla / V;

  const double B_den = V + t.base_volume + t.acid_volume;
  s.dB_dH = (-kWaterIonProduct / (H * H) - 1) * V / B_den;
  s.dB_dV = (kWaterIonProduct / H - H) / B_den - m.B / B_den;
  return s;
}

// The Jacobian from the intermediates of the same state.
ModelJacobian jacobian(const State& y, const IntervalTerms& t, const ModelIntermediates& m) {
  enum : std::size_t { S, O, X, P, V, C, H, T, Q };
  const ModelParameters& p = t.p;
  const ModelInputs& in = t.in;
  const IntermediateSlopes s = intermediate_slopes(y, t, m);
  ModelJacobian J{};
  auto at = [&J](std::size_t row, std::size_t col) -> double& { return J[col * kStateSize + row]; };
  const double F = in.F, Vv = y[V];

  // Substrate: -X (a1 g + mup a2 c3 c4 + mx - a1 c6) + F sf / V - S c10 / V.
  const double substrate_uptake = p.a1 * s.g + t.mup_a2 * m.c3 * m.c4 + p.mx - p.a1 * m.c6;
  at(S, S) = -y[X] * (p.a1 * s.dg_dS + t.mup_a2 * s.dc3_dS * m.c4) - m.c10 / Vv;
  at(S, O) = -y[X] * (p.a1 * s.dg_dO + t.mup_a2 * m.c3 * s.dc4_dO);
  at(S, X) = -substrate_uptake - y[X] * (p.a1 * s.dg_dX + t.mup_a2 * m.c3 * s.dc4_dX);
  at(S, V) = -t.feed_substrate / (Vv * Vv) - y[S] * (s.dc10_dV * Vv - m.c10) / (Vv * Vv);
  at(S, H) = -y[X] * p.a1 * s.dg_dH;
  at(S, T) = -y[X] * p.a1 * (s.dg_dT - s.dc6_dT) - y[S] * s.dc10_dT / Vv;

  // Dissolved oxygen: -X (a3 g + mup a4 c3 c4 + mo - a3 c6) + kla (clstar - O) - O F / V.
  const double oxygen_uptake = p.a3 * s.g + t.mup_a4 * m.c3 * m.c4 + p.mo - p.a3 * m.c6;
  at(O, S) = -y[X] * (p.a3 * s.dg_dS + t.mup_a4 * s.dc3_dS * m.c4);
  at(O, O) = -y[X] * (p.a3 * s.dg_dO + t.mup_a4 * m.c3 * s.dc4_dO) - m.kla - F / Vv;
  at(O, X) = -oxygen_uptake - y[X] * (p.a3 * s.dg_dX + t.mup_a4 * m.c3 * s.dc4_dX);
  at(O, V) = s.dkla_dV * (m.clstar - y[O]) + y[O] * F / (Vv * Vv);
  at(O, H) = -y[X] * p.a3 * s.dg_dH;
  at(O, T) = -y[X] * p.a3 * (s.dg_dT - s.dc6_dT);

  // Biomass: c9.
  at(X, S) = s.dc9_dS;
  at(X, O) = s.dc9_dO;
  at(X, X) = s.dc9_dX;
  at(X, V) = s.dc9_dV;
  at(X, H) = s.dc9_dH;
  at(X, T) = s.dc9_dT;

  // Penicillin: mup c3 c4 X - k P - P F / V.
  at(P, S) = p.mup * s.dc3_dS * m.c4 * y[X];
  at(P, O) = p.mup * m.c3 * s.dc4_dO * y[X];
  at(P, X) = p.mup * m.c3 * (m.c4 + y[X] * s.dc4_dX);
  at(P, P) = -p.k - F / Vv;
  at(P, V) = y[P] * F / (Vv * Vv);

  // Volume: c10.
  at(V, V) = s.dc10_dV;
  at(V, T) = s.dc10_dT;

  // Carbon dioxide: a5 X (g - F/V - c6 + mc) + k4.
  at(C, S) = p.a5 * y[X] * s.dg_dS;
  at(C, O) = p.a5 * y[X] * s.dg_dO;
  at(C, X) = p.a5 * (s.g - F / Vv - m.c6 + p.mc) + p.a5 * y[X] * s.dg_dX;
  at(C, V) = p.a5 * y[X] * F / (Vv * Vv);
  at(C, H) = p.a5 * y[X] * s.dg_dH;
  at(C, T) = p.a5 * y[X] * (s.dg_dT - s.dc6_dT);

  // Hydrogen ions: ck c9 + (h(B) - H) / step1 with h(B) = (-B + sqrt(B^2 + 4 Kw)) / 2.
  // dh/dB = (-1 + B / s) / 2 = -h / s, the second form free of cancellation for B > 0.
  const ChargeBalanceRoot root = charge_balance_root(m.B);
  const double dh_dB = m.B <= 0 ? (-1 + m.B / root.sqrt_discriminant) / 2
                                : -root.h / root.sqrt_discriminant;
  at(H, S) = p.ck * s.dc9_dS;
  at(H, O) = p.ck * s.dc9_dO;
  at(H, X) = p.ck * s.dc9_dX;
  at(H, V) = p.ck * s.dc9_dV + dh_dB * s.dB_dV / in.step1;
  at(H, H) = p.ck * s.dc9_dH + (dh_dB * s.dB_dH - 1) / in.step1;
  at(H, T) = p.ck * s.dc9_dT;
  if (scarce_hydrogen_ions(m.c9, y[H])) {
    // The uptake ck c9 H / Hs: its slopes scale by H / Hs, and it gains ck c9 / Hs in H.
    const double share = y[H] / kScarceHydrogenIons;
    at(H, S) = p.ck * s.dc9_dS * share;
    at(H, O) = p.ck * s.dc9_dO * share;
    at(H, X) = p.ck * s.dc9_dX * share;
    at(H, V) = p.ck * s.dc9_dV * share + dh_dB * s.dB_dV / in.step1;
    at(H, H) = p.ck * (s.dc9_dH * share + m.c9 / kScarceHydrogenIons) +
               (dh_dB * s.dB_dH - 1) / in.step1;
    at(H, T) = p.ck * s.dc9_dT * share;
  }

  // Temperature: rcp Q / V + F (Tf - T) / V - tfl N / D, with N proportional to 1/V and to
  // the distance T - T_water.
  const double water_temperature = t.hot_water + t.cold_water;
  const double exchange_per_kelvin = (p.rcp / Vv) * m.a9 * t.water_flow_power / t.exchange_divisor;
  const double exchange = exchange_per_kelvin * (y[T] - water_temperature);
  at(T, V) = -p.rcp * y[Q] / (Vv * Vv) - F * (in.Tf - y[T]) / (Vv * Vv) + in.tfl * exchange / Vv;
  at(T, T) = -F / Vv - in.tfl * exchange_per_kelvin;
  at(T, Q) = p.rcp / Vv;

  // Heat: c5 = rq1 c9 V + rq2 X V.
  at(Q, S) = p.rq1 * s.dc9_dS * Vv;
  at(Q, O) = p.rq1 * s.dc9_dO * Vv;
  at(Q, X) = p.rq1 * s.dc9_dX * Vv + p.rq2 * Vv;
  at(Q, V) = p.rq1 * (m.c9 + s.dc9_dV * Vv) + p.rq2 * y[X];
  at(Q, H) = p.rq1 * s.dc9_dH * Vv;
  at(Q, T) = p.rq1 * s.dc9_dT * Vv;
  return J;
}

}  // namespace

ModelJacobian vatmodel_jacobian(const State& y, const IntervalTerms& t) {
  return jacobian(y, t, intermediates(y, t));
}

ModelJacobian vatmodel_jacobian(const State& y, const IntervalTerms& t, State& dy) {
  const ModelIntermediates m = intermediates(y, t);
  dy = derivatives(y, t, m);
  return jacobian(y, t, m);
}

namespace {

// How one parameter moves the three rate laws every balance shares: growth g = mux c1 c2 c8
// c7, death c6 and the production factor c3 c4.
struct RateSlopes {
  double growth = 0, death = 0, production = 0;
};

RateSlopes rate_slopes(const State& y, const IntervalTerms& t, const ModelIntermediates& m,
                       double ModelParameters::*field) {
  const ModelParameters& p = t.p;
  const double S = y[0], O = y[1], X = y[2], H = y[6], T = y[7];
  const double growth_without_mux = m.c1 * m.c2 * m.c8 * m.c7;
  const double growth_without_c7 = p.mux * m.c1 * m.c2 * m.c8;
  RateSlopes r;
  if (field == &ModelParameters::mux) {
    r.growth = growth_without_mux;
  } else if (field == &ModelParameters::kx) {
    const double den = p.kx * X + S;
    r.growth = p.mux * (-S * X / (den * den)) * m.c2 * m.c8 * m.c7;
  } else if (field == &ModelParameters::k1) {
    r.growth = p.mux * m.c1 * m.c2 * (-m.c8 * m.c8 / H) * m.c7;
  } else if (field == &ModelParameters::k2) {
    r.growth = p.mux * m.c1 * m.c2 * (m.c8 * m.c8 * H / (p.k2 * p.k2)) * m.c7;
  } else if (field == &ModelParameters::Eg) {
    r.growth = growth_without_c7 * (-m.c7 / (kGasConstant * T));
  } else if (field == &ModelParameters::kdg) {
    r.growth = growth_without_c7 * std::exp(-p.Eg / (kGasConstant * T));
  } else if (field == &ModelParameters::Ed) {
    r.death = -m.c6 / (kGasConstant * T);
  } else if (field == &ModelParameters::kdd) {
    r.death = std::exp(-p.Ed / (kGasConstant * T));
  } else if (field == &ModelParameters::kp) {
    const double den = p.kp + S * (1 + S / p.ki);
    r.production = -S / (den * den) * m.c4;
  } else if (field == &ModelParameters::ki) {
    const double den = p.kp + S * (1 + S / p.ki);
    r.production = S * S * S / (p.ki * p.ki) / (den * den) * m.c4;
  } else if (field == &ModelParameters::p) {
    // c4 = O^p / (kop X + O^p): d/dp = ln(O) O^p kop X / den^2.
    const double oxygen_p = power(O, p.p);
    const double den = m.kop * X + oxygen_p;
    r.production = m.c3 * std::log(O) * oxygen_p * m.kop * X / (den * den);
  }
  return r;
}

State parameter_derivative(const State& y, const IntervalTerms& t, const ModelIntermediates& m,
                           double ModelParameters::*field) {
  using P = ModelParameters;
  const ModelParameters& p = t.p;
  const ModelInputs& in = t.in;
  const double X = y[2], Pen = y[3], V = y[4], T = y[7], Q = y[8];
  const double g = p.mux * m.c1 * m.c2 * m.c8 * m.c7;
  const double production = m.c3 * m.c4;

  // Through the shared rate laws.
  const RateSlopes r = rate_slopes(y, t, m, field);
  const double dc9 = X * (r.growth - r.death);
  State d{};
  d[0] = -X * (p.a1 * r.growth + p.mup * p.a2 * r.production - p.a1 * r.death);
  d[1] = -X * (p.a3 * r.growth + p.mup * p.a4 * r.production - p.a3 * r.death);
  d[2] = dc9;
  d[3] = p.mup * r.production * X;
  d[5] = p.a5 * X * (r.growth - r.death);
  d[6] = p.ck * dc9;
  d[8] = p.rq1 * dc9 * V;

  // Where the parameter appears in a balance itself.
  if (field == &P::sf) d[0] += in.F / V;
  if (field == &P::a1) d[0] += -X * (g - m.c6);
  if (field == &P::a2) d[0] += -X * p.mup * production;
  if (field == &P::a3) d[1] += -X * (g - m.c6);
  if (field == &P::a4) d[1] += -X * p.mup * production;
  if (field == &P::a5) d[5] += X * (g - in.F / V - m.c6 + p.mc);
  if (field == &P::mx) d[0] += -X;
  if (field == &P::mo) d[1] += -X;
  if (field == &P::mup) {
    d[0] += -X * p.a2 * production;
    d[1] += -X * p.a4 * production;
    d[3] += production * X;
  }
  if (field == &P::mc) d[5] += p.a5 * X;
  if (field == &P::k4) d[5] += 1;
  if (field == &P::k) d[3] += -Pen;
  if (field == &P::ck) d[6] += m.c9;
  if (field == &P::rq1) d[8] += m.c9 * V;
  if (field == &P::rq2) d[8] += X * V;

  // The energy balance: rcp Q / V + F (Tf - T) / V - tfl N / D, with
  // N = (rcp / V) a9 Fc^(a10+1) (T - Tw) and D = Fc + a9 Fc^a10 / 2000.
  const double water_temperature = t.hot_water + t.cold_water;
  const double N = (p.rcp / V) * m.a9 * t.water_flow_power * (T - water_temperature);
  const double D = t.exchange_divisor;
  const double N_per_kelvin = (p.rcp / V) * m.a9 * t.water_flow_power;
  if (field == &P::rcp) d[7] += Q / V - in.tfl * ((N / p.rcp) / D);
  if (field == &P::Tc) d[7] += in.tfl * (1 - in.b) * N_per_kelvin / D;
  if (field == &P::Th) d[7] += in.tfl * in.b * N_per_kelvin / D;
  if (field == &P::a10) {
    const double log_flow = std::log(in.Fc);
    const double dD = m.a9 * std::pow(in.Fc, p.a10) * log_flow / kHeatTransferDivisor;
    d[7] += -in.tfl * (N * log_flow / D - N * dD / (D * D));
  }
  const bool heating = in.b == 1;
  if ((field == &P::a9_heating && heating) || (field == &P::a9_cooling && !heating)) {
    const double dN = (p.rcp / V) * t.water_flow_power * (T - water_temperature);
    const double dD = std::pow(in.Fc, p.a10) / kHeatTransferDivisor;
    d[7] += -in.tfl * (dN / D - N * dD / (D * D));
  }
  return d;
}

}  // namespace

State vatmodel_parameter_derivative(const State& y, const IntervalTerms& terms,
                                    double ModelParameters::*field) {
  return parameter_derivative(y, terms, intermediates(y, terms), field);
}

void vatmodel_parameter_derivatives(const State& y, const IntervalTerms& terms,
                                    double ModelParameters::* const* fields, std::size_t count,
                                    State* derivatives) {
  const ModelIntermediates m = intermediates(y, terms);
  for (std::size_t j = 0; j < count; ++j) {
    derivatives[j] = parameter_derivative(y, terms, m, fields[j]);
  }
}

ModelJacobian vatmodel_jacobian(const State& y, const ModelInputs& in, const ModelParameters& p) {
  return vatmodel_jacobian(y, interval_terms(in, p));
}

}  // namespace kelvora
