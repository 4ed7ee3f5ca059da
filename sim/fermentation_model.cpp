#include "sim/fermentation_model.h"

#include <cmath>

namespace kelvora {
namespace {

// Kinetic, yield and physical parameters of the penicillin fermentation model.
constexpr double sf = 600;                     // substrate concentration of the feed (g/L)
constexpr double a1 = 2.2222222222222223;      // 1/0.45: substrate per biomass grown
constexpr double a2 = 1.1111111111111112;      // 1/0.9: substrate per penicillin formed
constexpr double a3 = 25;                      // oxygen per biomass grown
constexpr double a4 = 5;                       // oxygen per penicillin formed
constexpr double a5 = 0.14285714285714285;     // 1/7: carbon dioxide per biomass
constexpr double mx = 0.014;                   // maintenance uptake of substrate
constexpr double mo = 0.467;                   // maintenance uptake of oxygen
constexpr double mux = 0.092;                  // maximum specific growth rate (1/h)
constexpr double kx = 0.15;                    // substrate saturation of growth, per biomass
constexpr double mup = 0.005;                  // maximum specific production rate (1/h)
constexpr double kp = 0.0002;                  // substrate saturation of production
constexpr double ki = 0.1;                     // substrate inhibition of production
constexpr double mc = 4e-07;                   // biomass term of carbon dioxide evolution
constexpr double k4 = 0.0001;                  // constant term of carbon dioxide evolution
constexpr double p = 3;                        // exponent of dissolved oxygen in production
constexpr double k = 0.04;                     // penicillin hydrolysis rate (1/h)
constexpr double Ed = 50000;                   // activation energy of death (cal/mol)
constexpr double kdd = 1e+33;                  // pre-exponential factor of death
constexpr double Eg = 5100;                    // activation energy of growth (cal/mol)
constexpr double kdg = 7000;                   // pre-exponential factor of growth
constexpr double ck = 1e-05;                   // hydrogen ions released per biomass grown
constexpr double k1 = 1e-10;                   // pH constant, alkaline side of the optimum
constexpr double k2 = 7e-05;                   // pH constant, acid side of the optimum
constexpr double rcp = 0.0006666666666666666;  // 1/1500: reciprocal heat capacity per litre
constexpr double rq1 = 60;                     // heat per biomass grown
constexpr double rq2 = 0.00016783;             // maintenance heat per biomass per hour
constexpr double a10 = 0.6;                    // exponent of the water flow in heat transfer
constexpr double Tc = 290;                     // cold-water temperature (K)
constexpr double Th = 323;                     // hot-water temperature (K)
constexpr double kA9Heating = 800000;          // heat-transfer coefficient with hot water
constexpr double kA9Cooling = 1000;            // heat-transfer coefficient with cold water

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

// Shared by kox and kop: close to 1 well below 0.58 mmole/L DO, close to 0 well above.
double oxygen_switch(double dissolved_oxygen) {
  return 1 + std::tanh(kOxygenSwitchSharpness * (kOxygenSwitchLevel - dissolved_oxygen));
}

// Specific growth rate: maximum rate times the substrate, oxygen, pH and temperature factors.
double growth_rate(const ModelIntermediates& m) {
  return mux * m.c1 * m.c2 * m.c8 * m.c7;
}

}  // namespace

ModelIntermediates vatmodel_intermediates(const State& y, const ModelInputs& in) {
  ModelIntermediates m;
  m.a9 = in.b == 1 ? kA9Heating : kA9Cooling;
  m.clstar = in.a;
  const double sw = oxygen_switch(y[1]);
  m.kox = kKoxScale * m.clstar * sw / 2;
  m.kop = kKopScale * sw / 2;
  m.c1 = y[0] / (kx * y[2] + y[0]);
  m.c2 = y[1] / (m.kox * y[2] + y[1]);
  m.c3 = y[0] / (kp + y[0] * (1 + y[0] / ki));
  const double oxygen_p = std::pow(y[1], p);
  m.c4 = oxygen_p / (m.kop * y[2] + oxygen_p);
  m.c6 = kdd * std::exp(-Ed / (kGasConstant * y[7]));
  m.c7 = kdg * std::exp(-Eg / (kGasConstant * y[7]));
  m.c8 = 1 / (1 + k1 / y[6] + y[6] / k2);
  m.c9 = y[2] * (mux * m.c1 * m.c2 * m.c8 * m.c7 - in.F / y[4] - m.c6);
  m.c5 = rq1 * m.c9 * y[4] + rq2 * y[2] * y[4];
  m.c10 = in.F + in.d1 * in.Fb * in.cab / in.cb + in.d1 * in.Fa * in.cab / in.cb -
          kEvaporationRate * y[4] * (std::exp(kEvaporationSlope * (y[7] - kEvaporationZero)) - 1);
  m.kla = kKlaScale * std::sqrt(in.fgg) * std::pow(in.pww / y[4], kKlaPowerExponent);
  m.B = ((kWaterIonProduct / y[6] - y[6]) * y[4] - in.d1 * in.cab * in.Fa * in.step1 +
         in.d1 * in.cab * in.Fb * in.step1) /
        (y[4] + in.d1 * in.Fb * in.step1 + in.d1 * in.Fa * in.step1);
  return m;
}

State vatmodel(const State& y, const ModelInputs& in) {
  const ModelIntermediates m = vatmodel_intermediates(y, in);
  State dy;
  dy[0] = -y[2] * (mux * a1 * m.c1 * m.c2 * m.c8 * m.c7 + mup * a2 * m.c3 * m.c4 + mx - a1 * m.c6) +
          in.F * sf / y[4] - y[0] * m.c10 / y[4];
  dy[1] = -y[2] * (mux * a3 * m.c1 * m.c2 * m.c8 * m.c7 + mup * a4 * m.c3 * m.c4 + mo - a3 * m.c6) +
          m.kla * (m.clstar - y[1]) - y[1] * in.F / y[4];
  dy[2] = m.c9;
  dy[3] = mup * m.c3 * m.c4 * y[2] - k * y[3] - y[3] * in.F / y[4];
  dy[4] = m.c10;
  dy[5] = a5 * y[2] * (mux * m.c1 * m.c2 * m.c8 * m.c7 - in.F / y[4] - m.c6 + mc) + k4;
  // Hydrogen ions: released by growth, and relaxed over one dosing step towards the positive
  // root of h^2 + B h - Kw = 0, the concentration the dose of that step would give.
  dy[6] = ck * m.c9 + ((-m.B + std::sqrt(m.B * m.B + kFourWaterIonProduct)) / 2 - y[6]) / in.step1;
  // Energy: heat accumulated in the broth, the feed at its own temperature, and the water loop.
  const double N =
      (rcp / y[4]) * m.a9 * std::pow(in.Fc, a10 + 1) * (y[7] - in.b * Th - (1 - in.b) * Tc);
  const double D = in.Fc + m.a9 * std::pow(in.Fc, a10) / kHeatTransferDivisor;
  dy[7] = rcp * y[8] / y[4] + in.F * (in.Tf - y[7]) / y[4] - in.tfl * (N / D);
  dy[8] = m.c5;
  return dy;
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

IntermediateSlopes intermediate_slopes(const State& y, const ModelInputs& in,
                                       const ModelIntermediates& m) {
  const double S = y[0], O = y[1], X = y[2], V = y[4], H = y[6], T = y[7];
  IntermediateSlopes s;
  // d tanh(u)/du = 1 - tanh(u)^2, and the switch is 1 + tanh(50 (0.58 - O)).
  const double t = std::tanh(kOxygenSwitchSharpness * (kOxygenSwitchLevel - O));
  const double dsw_dO = -kOxygenSwitchSharpness * (1 - t * t);
  const double dkox_dO = kKoxScale * m.clstar * dsw_dO / 2;
  const double dkop_dO = kKopScale * dsw_dO / 2;

  const double den1 = kx * X + S;
  s.dc1_dS = kx * X / (den1 * den1);
  s.dc1_dX = -S * kx / (den1 * den1);
  const double den2 = m.kox * X + O;
  s.dc2_dO = X * (m.kox - O * dkox_dO) / (den2 * den2);
  s.dc2_dX = -O * m.kox / (den2 * den2);
  const double den3 = kp + S * (1 + S / ki);
  s.dc3_dS = (kp - S * S / ki) / (den3 * den3);
  const double den4 = m.kop * X + O * O * O;
  s.dc4_dO = X * O * O * (3 * m.kop - O * dkop_dO) / (den4 * den4);
  s.dc4_dX = -O * O * O * m.kop / (den4 * den4);
  s.dc6_dT = m.c6 * Ed / (kGasConstant * T * T);
  s.dc7_dT = m.c7 * Eg / (kGasConstant * T * T);
  s.dc8_dH = -m.c8 * m.c8 * (-k1 / (H * H) + 1 / k2);

  s.g = growth_rate(m);
  s.dg_dS = mux * s.dc1_dS * m.c2 * m.c8 * m.c7;
  s.dg_dO = mux * m.c1 * s.dc2_dO * m.c8 * m.c7;
  s.dg_dX = mux * (s.dc1_dX * m.c2 + m.c1 * s.dc2_dX) * m.c8 * m.c7;
  s.dg_dH = mux * m.c1 * m.c2 * s.dc8_dH * m.c7;
  s.dg_dT = mux * m.c1 * m.c2 * m.c8 * s.dc7_dT;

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

  const double dose = in.d1 * in.Fb * in.step1 + in.d1 * in.Fa * in.step1;
  const double B_den = V + dose;
  s.dB_dH = (-kWaterIonProduct / (H * H) - 1) * V / B_den;
  s.dB_dV = (kWaterIonProduct / H - H) / B_den - m.B / B_den;
  return s;
}

}  // namespace

ModelJacobian vatmodel_jacobian(const State& y, const ModelInputs& in) {
  enum : std::size_t { S, O, X, P, V, C, H, T, Q };
  const ModelIntermediates m = vatmodel_intermediates(y, in);
  const IntermediateSlopes s = intermediate_slopes(y, in, m);
  ModelJacobian J{};
  auto at = [&J](std::size_t row, std::size_t col) -> double& { return J[col * kStateSize + row]; };
  const double F = in.F, Vv = y[V];

  // Substrate: -X (a1 g + mup a2 c3 c4 + mx - a1 c6) + F sf / V - S c10 / V.
  const double substrate_uptake = a1 * s.g + mup * a2 * m.c3 * m.c4 + mx - a1 * m.c6;
  at(S, S) = -y[X] * (a1 * s.dg_dS + mup * a2 * s.dc3_dS * m.c4) - m.c10 / Vv;
  at(S, O) = -y[X] * (a1 * s.dg_dO + mup * a2 * m.c3 * s.dc4_dO);
  at(S, X) = -substrate_uptake - y[X] * (a1 * s.dg_dX + mup * a2 * m.c3 * s.dc4_dX);
  at(S, V) = -F * sf / (Vv * Vv) - y[S] * (s.dc10_dV * Vv - m.c10) / (Vv * Vv);
  at(S, H) = -y[X] * a1 * s.dg_dH;
  at(S, T) = -y[X] * a1 * (s.dg_dT - s.dc6_dT) - y[S] * s.dc10_dT / Vv;

  // Dissolved oxygen: -X (a3 g + mup a4 c3 c4 + mo - a3 c6) + kla (clstar - O) - O F / V.
  const double oxygen_uptake = a3 * s.g + mup * a4 * m.c3 * m.c4 + mo - a3 * m.c6;
  at(O, S) = -y[X] * (a3 * s.dg_dS + mup * a4 * s.dc3_dS * m.c4);
  at(O, O) = -y[X] * (a3 * s.dg_dO + mup * a4 * m.c3 * s.dc4_dO) - m.kla - F / Vv;
  at(O, X) = -oxygen_uptake - y[X] * (a3 * s.dg_dX + mup * a4 * m.c3 * s.dc4_dX);
  at(O, V) = s.dkla_dV * (m.clstar - y[O]) + y[O] * F / (Vv * Vv);
  at(O, H) = -y[X] * a3 * s.dg_dH;
  at(O, T) = -y[X] * a3 * (s.dg_dT - s.dc6_dT);

  // Biomass: c9.
  at(X, S) = s.dc9_dS;
  at(X, O) = s.dc9_dO;
  at(X, X) = s.dc9_dX;
  at(X, V) = s.dc9_dV;
  at(X, H) = s.dc9_dH;
  at(X, T) = s.dc9_dT;

  // Penicillin: mup c3 c4 X - k P - P F / V.
  at(P, S) = mup * s.dc3_dS * m.c4 * y[X];
  at(P, O) = mup * m.c3 * s.dc4_dO * y[X];
  at(P, X) = mup * m.c3 * (m.c4 + y[X] * s.dc4_dX);
  at(P, P) = -k - F / Vv;
  at(P, V) = y[P] * F / (Vv * Vv);

  // Volume: c10.
  at(V, V) = s.dc10_dV;
  at(V, T) = s.dc10_dT;

  // Carbon dioxide: a5 X (g - F/V - c6 + mc) + k4.
  at(C, S) = a5 * y[X] * s.dg_dS;
  at(C, O) = a5 * y[X] * s.dg_dO;
  at(C, X) = a5 * (s.g - F / Vv - m.c6 + mc) + a5 * y[X] * s.dg_dX;
  at(C, V) = a5 * y[X] * F / (Vv * Vv);
  at(C, H) = a5 * y[X] * s.dg_dH;
  at(C, T) = a5 * y[X] * (s.dg_dT - s.dc6_dT);

  // Hydrogen ions: ck c9 + (h(B) - H) / step1 with h(B) = (-B + sqrt(B^2 + 4 Kw)) / 2.
  const double dh_dB = (-1 + m.B / std::sqrt(m.B * m.B + kFourWaterIonProduct)) / 2;
  at(H, S) = ck * s.dc9_dS;
  at(H, O) = ck * s.dc9_dO;
  at(H, X) = ck * s.dc9_dX;
  at(H, V) = ck * s.dc9_dV + dh_dB * s.dB_dV / in.step1;
  at(H, H) = ck * s.dc9_dH + (dh_dB * s.dB_dH - 1) / in.step1;
  at(H, T) = ck * s.dc9_dT;

  // Temperature: rcp Q / V + F (Tf - T) / V - tfl N / D, with N proportional to 1/V and to
  // the distance T - T_water.
  const double water_temperature = in.b * Th + (1 - in.b) * Tc;
  const double D = in.Fc + m.a9 * std::pow(in.Fc, a10) / kHeatTransferDivisor;
  const double exchange_per_kelvin = (rcp / Vv) * m.a9 * std::pow(in.Fc, a10 + 1) / D;
  const double exchange = exchange_per_kelvin * (y[T] - water_temperature);
  at(T, V) = -rcp * y[Q] / (Vv * Vv) - F * (in.Tf - y[T]) / (Vv * Vv) + in.tfl * exchange / Vv;
  at(T, T) = -F / Vv - in.tfl * exchange_per_kelvin;
  at(T, Q) = rcp / Vv;

  // Heat: c5 = rq1 c9 V + rq2 X V.
  at(Q, S) = rq1 * s.dc9_dS * Vv;
  at(Q, O) = rq1 * s.dc9_dO * Vv;
  at(Q, X) = rq1 * s.dc9_dX * Vv + rq2 * Vv;
  at(Q, V) = rq1 * (m.c9 + s.dc9_dV * Vv) + rq2 * y[X];
  at(Q, H) = rq1 * s.dc9_dH * Vv;
  at(Q, T) = rq1 * s.dc9_dT * Vv;
  return J;
}

}  // namespace kelvora
