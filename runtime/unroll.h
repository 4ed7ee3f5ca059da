#pragma once
// KELVORA_UNROLL before a loop asks the compiler to unroll it completely for trip counts up
// to 16: the small fixed-size loops of the integrator then work on constant indices and keep
// their vectors in registers. Unrolling keeps every operation and its order, so results
// stay the same to the last bit.
#define KELVORA_UNROLL _Pragma("GCC unroll 16")
