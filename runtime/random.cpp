#include "runtime/random.h"

#include <cmath>

namespace kelvora {

double NormalGenerator::uniform_open() {
  // 53 random bits give a double in [0, 1); map to [-1, 1).
  const double u = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  return 2.0 * u - 1.0;
}

double NormalGenerator::next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Polar method: a point uniform in the unit disc gives two independent normal draws.
  double u, v, s;
  do {
    u = uniform_open();
    v = uniform_open();
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double factor = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * factor;
  has_spare_ = true;
  return u * factor;
}

std::vector<double> NormalGenerator::draw(std::size_t n) {
  std::vector<double> w(n);
  for (double& x : w) x = next();
  return w;
}

}  // namespace kelvora
