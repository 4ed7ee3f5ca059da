#include "sim/filtfilt.h"

#include <algorithm>
#include <cstddef>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

std::vector<double> padded(std::span<const double> coefficients, std::size_t nfilt) {
  std::vector<double> out(nfilt, 0.0);
  std::copy(coefficients.begin(), coefficients.end(), out.begin());
  return out;
}

// The states z(1..nfilt-1) of the transposed direct form II filter after a constant input of
// 1 has run through it for ever. They solve M * z = r with
//   M(1,1) = 1 + a(2),  M(k,1) = a(k+1) for k >= 2,  M(k,k) = 1 for k >= 2,  M(k,k+1) = -1,
//   r(k) = b(k+1) - a(k+1) * b(1).
// Row k (k < n) gives z(k+1) = z(k) + a(k+1) * z(1) - r(k), so every z(k) is p(k) * z(1) + c(k)
// with p(1) = 1, c(1) = 0; the last row a(n+1) * z(1) + z(n) = r(n) then fixes z(1). Forward
// substitution on that recurrence solves the system in O(nfilt) without forming M.
std::vector<double> steady_state(const std::vector<double>& b, const std::vector<double>& a) {
  const std::size_t n = b.size() - 1;
  std::vector<double> zi(n);
  if (n == 0) return zi;
  auto r = [&](std::size_t k) { return b[k + 1] - a[k + 1] * b[0]; };  // 0-based row k
  double p = 1.0;
  double c = 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    p += a[k + 1];
    c -= r(k);
  }
  // p + a(n+1) is the sum of all denominator coefficients: zero for a filter with a pole at
  // z = 1, which has no steady state (the division then gives infinities, as it must).
  const double z1 = (r(n - 1) - c) / (p + a[n]);
  zi[0] = z1;
  for (std::size_t k = 0; k + 1 < n; ++k) zi[k + 1] = zi[k] + a[k + 1] * z1 - r(k);
  return zi;
}

// x extended by nfact samples at each end, reflected through its end points so that a
// straight line stays straight across both joins. Needs x.size() > nfact.
std::vector<double> reflected(std::span<const double> x, std::size_t nfact) {
  const std::size_t len = x.size();
  std::vector<double> s;
  s.reserve(len + 2 * nfact);
  for (std::size_t k = nfact; k >= 1; --k) s.push_back(2 * x[0] - x[k]);
  s.insert(s.end(), x.begin(), x.end());
  for (std::size_t k = 1; k <= nfact; ++k) s.push_back(2 * x[len - 1] - x[len - 1 - k]);
  return s;
}

// One pass of the transposed direct form II filter over s, in place, started from the
// steady state scaled to the pass's first sample. `z` is scratch state of nfilt - 1 values.
void filter_in_place(const std::vector<double>& b, const std::vector<double>& a,
                     const std::vector<double>& zi, std::vector<double>& z, std::span<double> s) {
  const std::size_t n = zi.size();
  const double first = s.front();
  for (std::size_t k = 0; k < n; ++k) z[k] = zi[k] * first;
  for (double& sample : s) {
    const double in = sample;
    const double out = n == 0 ? b[0] * in : b[0] * in + z[0];
    // Ascending k reads z[k + 1] before this sample overwrites it.
    for (std::size_t k = 0; k + 1 < n; ++k) z[k] = b[k + 1] * in + z[k + 1] - a[k + 1] * out;
    if (n > 0) z[n - 1] = b[n] * in - a[n] * out;
    sample = out;
  }
}

// Whether the filter is a moving average: no feedback and equal numerator coefficients, as
// the excitation signals' smoother is.
bool is_moving_average(const std::vector<double>& b, const std::vector<double>& a) {
  return std::all_of(a.begin() + 1, a.end(), [](double v) { return v == 0; }) &&
         std::all_of(b.begin(), b.end(), [&b](double v) { return v == b[0]; });
}

// One pass of a moving average of `window` samples with weight `weight` over s, in place,
// started as filter_in_place is, as if every sample before the first equalled it. A running
// window sum replaces the window's products per sample (the smoother's window is a hundred
// samples long); it is formed afresh once per window, so its rounding cannot drift.
void moving_average_in_place(double weight, std::size_t window, std::span<double> s) {
  std::vector<double> recent(window, s.front());  // the window's inputs, a ring
  std::size_t oldest = 0;
  std::size_t until_fresh_sum = 0;
  double sum = 0;
  for (double& sample : s) {
    const double leaving = recent[oldest];
    recent[oldest] = sample;
    if (++oldest == window) oldest = 0;
    if (until_fresh_sum == 0) {
      sum = 0;
      for (std::size_t k = 0, i = oldest; k < window; ++k, i = i + 1 == window ? 0 : i + 1) {
        sum += recent[i];
      }
      until_fresh_sum = window;
    } else {
      sum += sample - leaving;
    }
    --until_fresh_sum;
    sample = weight * sum;
  }
}

}  // namespace

std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x) {
  if (b.empty() || a.empty() || x.empty()) return {};
  const std::size_t nfilt = std::max(b.size(), a.size());
  const std::size_t nfact = 3 * (nfilt - 1);
  if (x.size() <= nfact) error(kFiltfiltTooShort);

  const std::vector<double> bp = padded(b, nfilt);
  const std::vector<double> ap = padded(a, nfilt);
  const std::vector<double> zi = steady_state(bp, ap);
  std::vector<double> z(nfilt - 1);
  std::vector<double> s = reflected(x, nfact);

  const bool moving_average = nfilt > 1 && is_moving_average(bp, ap);
  auto pass = [&] {
    if (moving_average) {
      moving_average_in_place(bp[0], nfilt, s);
    } else {
      filter_in_place(bp, ap, zi, z, s);
    }
  };
  pass();
  std::reverse(s.begin(), s.end());
  pass();
  std::reverse(s.begin(), s.end());

  s.erase(s.end() - static_cast<std::ptrdiff_t>(nfact), s.end());
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(nfact));
  return s;
}

Value filtfilt(const Value& b, const Value& a, const Value& x) {
  if (b.is_empty() || a.is_empty() || x.is_empty()) return Value::empty();
  const std::vector<double>& bs = b.elements();
  const std::vector<double>& as = a.elements();
  if (x.rows() == 1) return Value::row(filtfilt(bs, as, x.elements()));
  if (x.cols() == 1) return Value::column(filtfilt(bs, as, x.elements()));

  // A matrix: each column is a sequence of its own (column-major storage keeps it contiguous).
  const std::size_t m = x.rows();
  std::vector<double> y(x.numel());
  for (std::size_t j = 0; j < x.cols(); ++j) {
    const std::span<const double> column(x.elements().data() + j * m, m);
    const std::vector<double> filtered = filtfilt(bs, as, column);
    std::copy(filtered.begin(), filtered.end(), y.begin() + static_cast<std::ptrdiff_t>(j * m));
  }
  return Value::matrix(m, x.cols(), std::move(y));
}

}  // namespace kelvora
