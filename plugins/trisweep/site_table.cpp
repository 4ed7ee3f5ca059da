#include "plugins/trisweep/site_table.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "plugins/mex/mex_interface.h"
#include "plugins/trisweep/pools.h"

namespace kelvora::trisweep {
namespace {

// A y coordinate's sort key and the point's position.
struct KeyedPoint {
  std::uint64_t key;
  std::int64_t index;
};

// Digits of the least-significant-digit radix sort: 6 passes of 11 bits cover 64; each
// pass's 2048 counters fit in the first-level cache.
constexpr int kDigitBits = 11;
constexpr int kDigitCount = 1 << kDigitBits;
constexpr int kPasses = (64 + kDigitBits - 1) / kDigitBits;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// An unsigned integer whose order is the order of the finite double v; -0 and +0 share one.
std::uint64_t sort_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v + 0.0);  // -0 + 0 is +0
  return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

int digit(std::uint64_t key, int pass) {
  return static_cast<int>((key >> (pass * kDigitBits)) & (kDigitCount - 1));
}

void require_finite(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) mexErrMsgTxt(kNotFinite);
}

Site* new_table(std::int64_t n) {
  return static_cast<Site*>(call_calloc(static_cast<std::size_t>(n), sizeof(Site)));
}

void fill_site(Site& site, const double* x, const double* y, std::int64_t i) {
  site.x = x[i];
  site.y = y[i];
  site.number = static_cast<std::int32_t>(i);
  site.references = 0;
}

// Sorts by key, stable, ping-ponging between `points` and `spare`; answers where the result
// lies. Passes whose digit is the same for every key are skipped.
KeyedPoint* radix_sort(KeyedPoint* points, KeyedPoint* spare, std::int64_t n) {
  auto* counts = static_cast<std::int64_t*>(
      call_calloc(static_cast<std::size_t>(kPasses) * kDigitCount, sizeof(std::int64_t)));
  for (std::int64_t i = 0; i < n; ++i) {
    for (int pass = 0; pass < kPasses; ++pass)
      ++counts[pass * kDigitCount + digit(points[i].key, pass)];
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    std::int64_t* count = counts + pass * kDigitCount;
    if (count[digit(points[0].key, pass)] == n) continue;
    std::int64_t start = 0;
    for (int d = 0; d < kDigitCount; ++d) {
      const std::int64_t c = count[d];
      count[d] = start;
      start += c;
    }
    for (std::int64_t i = 0; i < n; ++i) spare[count[digit(points[i].key, pass)]++] = points[i];
    std::swap(points, spare);
  }
  mxFree(counts);
  return points;
}

// Within each run of equal y, orders the points by x.
void order_equal_y_by_x(KeyedPoint* points, std::int64_t n, const double* x) {
  std::int64_t begin = 0;
  while (begin < n) {
    std::int64_t end = begin + 1;
    while (end < n && points[end].key == points[begin].key) ++end;
    if (end - begin > 1) {
      std::sort(points + begin, points + end,
                [x](const KeyedPoint& p, const KeyedPoint& q) { return x[p.index] < x[q.index]; });
    }
    begin = end;
  }
}

}  // namespace

Site* build_site_table(const double* x, const double* y, std::int64_t n) {
  Site* sites = new_table(n);
  for (std::int64_t i = 0; i < n; ++i) {
    require_finite(x[i], y[i]);
    fill_site(sites[i], x, y, i);
  }
  return sites;
}

Site* build_sorted_site_table(const double* x, const double* y, std::int64_t n) {
  // The table's own block serves as the radix sort's second buffer before it is filled: a
  // site is larger than a sort entry, and the call needs one block fewer.
  static_assert(sizeof(Site) >= sizeof(KeyedPoint) && alignof(Site) >= alignof(KeyedPoint));
  const auto count = static_cast<std::size_t>(n);
  void* table = call_calloc(count, sizeof(Site));
  auto* keyed = static_cast<KeyedPoint*>(call_calloc(count, sizeof(KeyedPoint)));
  for (std::int64_t i = 0; i < n; ++i) {
    require_finite(x[i], y[i]);
    keyed[i] = {sort_key(y[i]), i};
  }
  const KeyedPoint* sorted = radix_sort(keyed, static_cast<KeyedPoint*>(table), n);
  if (sorted != keyed) {
    std::memcpy(keyed, sorted, count * sizeof(KeyedPoint));
  }
  order_equal_y_by_x(keyed, n, x);

  auto* sites = static_cast<Site*>(table);
  for (std::int64_t k = 0; k < n; ++k) fill_site(sites[k], x, y, keyed[k].index);
  mxFree(keyed);
  return sites;
}

}  // namespace kelvora::trisweep
