#include "sim/disturbances.h"

namespace kelvora {
namespace {

constexpr double kStepFault = 1;
constexpr double kRampFault = 0;

void floor_at_minimum(std::vector<double>& row) {
  for (double& x : row) {
    if (x <= 0) x = kFaultFloor;
  }
}

}  // namespace

bool fault_acts(const Fault& fault) {
  return fault.f1 == 1 && (fault.ftype == kStepFault || fault.ftype == kRampFault);
}

void apply_fault(std::vector<double>& row, const Fault& fault, double step2) {
  if (!fault_acts(fault)) return;
  double c = 0;  // hours of window time so far
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (!in_fault_window(k + 1, fault, step2)) continue;
    if (fault.ftype == kStepFault) {
      row[k] = row[k] * (1 + fault.mag_step / 100);
    } else {
      c = c + step2;
      row[k] = row[k] + 0.01 * c * fault.mag_ramp;
    }
  }
  floor_at_minimum(row);
}

bool in_fault_window(std::size_t i, const Fault& fault, double step2) {
  const double sample = static_cast<double>(i);
  // Written as "not outside" so a window bound that is not a number keeps every sample in.
  return !(sample < fault.start / step2 || sample > fault.end / step2);
}

MeasurementNoiseDraws draw_measurement_noise(std::size_t rows, NormalGenerator& randn) {
  MeasurementNoiseDraws draws;
  draws.oxygen = randn.draw(rows);
  draws.carbon_dioxide = randn.draw(rows);
  return draws;
}

double noisy_dissolved_oxygen_percent(double oxygen, double draw, double a) {
  return (oxygen + draw * kDissolvedOxygenNoise) * 100 / a;
}

double noisy_carbon_dioxide(double carbon_dioxide, double draw) {
  return carbon_dioxide + draw * kCarbonDioxideNoise;
}

}  // namespace kelvora
