#pragma once
// Counting the heap allocations of a benchmark program. Linking heap_allocations.cpp into a
// program puts a counter in front of malloc, calloc and realloc, so that every allocation of
// the program, C (the integrator's library) and C++ alike, is counted.

namespace kelvora::bench {

// The number of allocations the program has made so far. Differences between two readings
// count the allocations made in between (on any thread).
long heap_allocations();

}  // namespace kelvora::bench
