#include "sim/feed_profile.h"

#include <cmath>
#include <string>

#include "runtime/number_text.h"
#include "runtime/run_error.h"

namespace kelvora {

std::vector<double> shape_feed(std::span<const double> s, double F0, const FeedProfile& prof,
                               std::span<const double> tau) {
  std::vector<double> Fs2(s.begin(), s.end());
  if (prof.j2 != 1) return Fs2;
  if (F0 < 0) {
    error("A feed profile needs a nominal substrate feed rate of 0 L/h or more, not " +
          num2str(F0) + " L/h.");
  }
  const double g1 = prof.g1;
  const double cf1 = prof.cf1;
  const double lnF0 = std::log(F0);  // -Inf for F0 = 0: the exponential term is then 0
  for (std::size_t k = 0; k < Fs2.size(); ++k) {
    const double Fs2c = g1 * (s[k] + cf1 * tau[k]) + (1 - g1) * std::exp(cf1 * tau[k] + lnF0);
    const double Fs2b = s[k] - F0;
    Fs2[k] = Fs2c + Fs2b;
    if (Fs2[k] < 0) Fs2[k] = 0;
  }
  return Fs2;
}

}  // namespace kelvora
