#pragma once
// Coordinates scaled by one power of two into the range where the sweep's arithmetic is safe.
//
// The sweep squares coordinate differences (bisectors, the above-line tests, distances) and
// divides by determinants as small as 1e-10, so points near either end of the double range
// overflow or underflow there and give wrong triangles without any sign of it. A Delaunay
// triangulation does not change when every coordinate is multiplied by the same factor, and a
// power of two multiplies every rounded intermediate result exactly, so the sweep runs on
// coordinates moved into a fixed band of magnitudes: points and all their power-of-two
// multiples give the same rows, bit for bit.

#include <cstdint>

#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// Text of the error for points whose magnitudes no single scale can bring into the safe band.
inline constexpr const char* kMagnitudeSpan =
    "X and Y span too wide a range of magnitudes: every non-zero coordinate must be at least "
    "about 1e-273 times the largest one.";

// The largest magnitude is moved into [2^kLargestExponent, 2^(kLargestExponent + 1)).
// Circle-event vertices lie at most about 2^37 times further out (bisector constants of up to
// four times the largest coordinate, over determinants of at least 1e-10), and their squared
// distances, below 2^(2 * (449 + 37)) = 2^972, stay finite with room to spare.
inline constexpr int kLargestExponent = 448;

// Non-zero magnitudes must end at or above 2^kSmallestExponent: any two coordinates then
// differ by zero or by at least one unit in the last place of 2^-459, that is 2^-511, so every
// square and product of two differences is a normal number (at least 2^-1022) and keeps full
// precision.
inline constexpr int kSmallestExponent = -459;

// Multiplies the x and y of the n sites by the power of two that puts the largest magnitude in
// the band above. Abandons the call with kMagnitudeSpan when a non-zero coordinate would then
// lie below 2^kSmallestExponent. Sites that are all zero stay as they are.
void scale_into_safe_range(Site* sites, std::int64_t n);

}  // namespace kelvora::trisweep
