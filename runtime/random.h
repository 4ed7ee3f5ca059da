#pragma once
// The run's normal random generator behind `randn`.
//
// One generator serves the whole run. It starts from a fixed state and the program never
// seeds it, so the same answers give the same batch, byte for byte, on every machine:
// the uniform source is std::mt19937_64, whose output sequence the C++ standard fixes, and
// the normal transform (Marsaglia's polar method) is written here rather than taken from
// std::normal_distribution, whose algorithm differs between standard libraries.

#include <cstdint>
#include <random>
#include <vector>

namespace kelvora {

class NormalGenerator {
 public:
  static constexpr std::uint64_t kStartState = 5489u;  // mt19937_64's own default seed

  NormalGenerator() : engine_(kStartState) {}

  // One standard normal draw.
  double next();
  // n draws in order, as `randn(1, n)` returns them.
  std::vector<double> draw(std::size_t n);

 private:
  double uniform_open();  // in (-1, 1)

  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace kelvora
