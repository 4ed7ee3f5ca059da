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
// A radix sort of the bit patterns of y, then runs of equal y sorted by x; the points are
// read once to make the sort keys and once to fill the table.
Site* build_sorted_site_table(const double* x, const double* y, std::int64_t n);

}  // namespace kelvora::trisweep
