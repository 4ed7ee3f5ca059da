#include <malloc.h>

#include "cli/commands.h"

namespace {

// Every batch allocates and frees a few megabytes of records and tables. With glibc's
// default thresholds each large block is handed back to the system when freed (blocks over
// 128 KiB are mapped one by one; worker threads' heaps are trimmed), so every batch pays its
// page faults again: measured 15 to 20 % of a batch on a worker thread. Blocks up to 64 MiB
// and 256 MiB of free heap are kept for the next batch instead.
constexpr int kMapThreshold = 64 << 20;
constexpr int kTrimThreshold = 256 << 20;

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  return kelvora::cli::kelvora_main(argc, argv);
}
