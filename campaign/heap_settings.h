#pragma once
// How the C library's allocator treats the memory batches free, for processes that run many
// batches: the kelvora program, and Python processes (Dask workers included) running a
// campaign.
//
// Every batch allocates and frees a few megabytes of records and tables. With glibc's
// default thresholds each large block is handed back to the system when freed (blocks over
// 128 KiB are mapped one by one; worker threads' heaps are trimmed), so every batch pays its
// page faults again: measured 15 to 20 % of a batch on a worker thread of the program on a
// quiet machine, and a campaign run from Python at 0.66 x the program's rate on a loaded one.
// Blocks up to kMapThreshold and kTrimThreshold of free heap are kept for the next batch.

namespace kelvora::campaign {

inline constexpr int kMapThreshold = 64 << 20;
inline constexpr int kTrimThreshold = 256 << 20;

// Sets the thresholds for the whole process (once is enough; later calls change nothing).
void keep_freed_memory_for_batches();

}  // namespace kelvora::campaign
