#pragma once
// The site table: one Site per input point, in input order or in sweep order.

#include <cstdint>

#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// Text of the error for a coordinate that is NaN or infinite.
inline constexpr const char* kNotFinite = "X and Y must be finite.";

// The n points (x[i], y[i]) as sites numbered i, in input order. Abandons the call with
// kNotFinite when a coordinate is not a finite number.
Site* build_site_table(const double* x, const double* y, std::int64_t n);

// The same table ordered by y and then x (points equal in both stay next to each other).
// The points are dealt into about n / 4 buckets by y, which keep the order of y, by a radix
// sort of their bucket numbers whose passes stay in the cache at any n; the table is then
// written once in that order and each bucket sorted on its own. `scratch` is memory of at
// least 16 n bytes that the call does not need until the table is built (the result matrix,
// uninitialised); it is left holding the sort's words.
Site* build_sorted_site_table(const double* x, const double* y, std::int64_t n, void* scratch,
                              std::int64_t scratch_bytes);

}  // namespace kelvora::trisweep
