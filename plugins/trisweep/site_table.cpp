#include "plugins/trisweep/site_table.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "plugins/mex/mex_interface.h"
#include "plugins/trisweep/pools.h"

namespace kelvora::trisweep {
namespace {

// Buckets of the y range per point: on uniform input a bucket holds a few points, which an
// insertion sort orders in place.
constexpr std::int64_t kPointsPerBucket = 4;

// Buckets up to this size are insertion-sorted; larger ones (dense clusters) use std::sort.
constexpr std::int64_t kInsertionSortLimit = 32;

// Only a caller that passes less scratch than the table needs meets this.
constexpr const char* kScratchTooSmall =
    "trisweep: the site sort was given too little scratch memory.";

// A point's position takes the low 32 bits of its sort word (n < 2^31), its bucket the rest.
constexpr int kPositionBits = 32;
constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << kPositionBits) - 1;

// Digits of the least-significant-digit radix sort of the buckets: three passes of 10 bits
// cover every bucket number (below n / 4 < 2^30); each pass's 1024 counters and the 1024
// places it writes to stay in the first-level cache, whatever n.
constexpr int kDigitBits = 10;
constexpr int kDigitCount = 1 << kDigitBits;
constexpr int kPasses = 3;

// How many points ahead the gather of the sorted points asks for their coordinates.
constexpr std::int64_t kGatherAhead = 16;

int digit(std::uint64_t word, int pass) {
  return static_cast<int>((word >> (kPositionBits + pass * kDigitBits)) & (kDigitCount - 1));
}

// Sorts the words by bucket, stable, ping-ponging between `words` and `spare`; answers where
// the result lies. `counts` holds kPasses * kDigitCount zeros. Passes whose digit is the same
// for every word are skipped.
const std::uint64_t* radix_sort_by_bucket(std::uint64_t* words, std::uint64_t* spare,
                                          std::int64_t n, std::int64_t* counts) {
  for (std::int64_t i = 0; i < n; ++i) {
    for (int pass = 0; pass < kPasses; ++pass) ++counts[pass * kDigitCount + digit(words[i], pass)];
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    std::int64_t* count = counts + pass * kDigitCount;
    if (count[digit(words[0], pass)] == n) continue;
    std::int64_t start = 0;
    for (int d = 0; d < kDigitCount; ++d) {
      const std::int64_t c = count[d];
      count[d] = start;
      start += c;
    }
    for (std::int64_t i = 0; i < n; ++i) spare[count[digit(words[i], pass)]++] = words[i];
    std::swap(words, spare);
  }
  return words;
}

void require_finite(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) mexErrMsgTxt(kNotFinite);
}

Site* new_table(std::int64_t n) {
  return static_cast<Site*>(call_malloc(static_cast<std::size_t>(n) * sizeof(Site)));
}

void fill_site(Site& site, const double* x, const double* y, std::int64_t i) {
  site.x = x[i];
  site.y = y[i];
  site.number = static_cast<std::int32_t>(i);
}

// Sweep order: smaller y first, then smaller x. -0 and +0 compare equal, as in the check for
// repeated points.
bool goes_before(const Site& p, const Site& q) {
  return p.y < q.y || (p.y == q.y && p.x < q.x);
}

void sort_bucket(Site* begin, Site* end) {
  if (end - begin > kInsertionSortLimit) {
    std::sort(begin, end, goes_before);
    return;
  }
  for (Site* i = begin + 1; i < end; ++i) {
    const Site moving = *i;
    Site* j = i;
    for (; j > begin && goes_before(moving, j[-1]); --j) *j = j[-1];
    *j = moving;
  }
}

// Bucket of y among `count` buckets over [ymin, ...): (y - ymin) * scale truncated, at most
// count - 1. Every step rounds monotonically, so a larger y never lands in a lower bucket and
// the buckets taken in turn keep the order of y.
struct YBuckets {
  double ymin = 0.0;
  double scale = 0.0;
  std::int64_t count = 1;

  std::int64_t of(double y) const {
    if (scale == 0.0) return 0;  // y - ymin may overflow, and infinity times 0 is not a number
    const double position = (y - ymin) * scale;
    if (!(position < static_cast<double>(count - 1))) return count - 1;
    return static_cast<std::int64_t>(position);
  }
};

YBuckets y_buckets(const double* y, std::int64_t n, std::int64_t count) {
  const auto [low, high] = std::minmax_element(y, y + n);
  YBuckets b;
  b.ymin = *low;
  b.count = count;
  const double range = *high - *low;
  // A zero range (one row of points), or a range or a scale that overflows, puts every point
  // in bucket 0: the sort within the bucket still orders them.
  if (range > 0.0 && std::isfinite(range)) {
    const double scale = static_cast<double>(count) / range;
    if (std::isfinite(scale)) b.scale = scale;
  }
  return b;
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

Site* build_sorted_site_table(const double* x, const double* y, std::int64_t n, void* scratch,
                              std::int64_t scratch_bytes) {
  for (std::int64_t i = 0; i < n; ++i) require_finite(x[i], y[i]);

  // Each point's bucket and position packed into one word, bucket above: sorting the words by
  // bucket (stable) puts the points in bucket order. The two arrays of words live in the
  // scratch memory (16 bytes a point, of the result matrix's 48).
  const std::size_t words_bytes = 2 * static_cast<std::size_t>(n) * sizeof(std::uint64_t);
  if (static_cast<std::size_t>(scratch_bytes) < words_bytes) mexErrMsgTxt(kScratchTooSmall);
  auto* words = static_cast<std::uint64_t*>(scratch);
  std::int64_t counts[kPasses * kDigitCount] = {};
  const YBuckets buckets = y_buckets(y, n, std::max<std::int64_t>(1, n / kPointsPerBucket));
  for (std::int64_t i = 0; i < n; ++i) {
    words[i] = (static_cast<std::uint64_t>(buckets.of(y[i])) << kPositionBits) |
               static_cast<std::uint64_t>(i);
  }
  const std::uint64_t* sorted = radix_sort_by_bucket(words, words + n, n, counts);

  // Fill the table in bucket order, then order each bucket by y and x. Bucket order reads the
  // caller's arrays all over: each point is asked for a few points ahead, so that its read
  // does not wait on memory.
  Site* sites = new_table(n);
  for (std::int64_t k = 0; k < n; ++k) {
    if (k + kGatherAhead < n) {
      const std::uint64_t ahead = sorted[k + kGatherAhead] & kPositionMask;
      __builtin_prefetch(x + ahead);
      __builtin_prefetch(y + ahead);
    }
    fill_site(sites[k], x, y, static_cast<std::int64_t>(sorted[k] & kPositionMask));
  }
  std::int64_t begin = 0;
  for (std::int64_t k = 1; k <= n; ++k) {
    if (k == n || (sorted[k] >> kPositionBits) != (sorted[begin] >> kPositionBits)) {
      sort_bucket(sites + begin, sites + k);
      begin = k;
    }
  }
  return sites;
}

}  // namespace kelvora::trisweep
