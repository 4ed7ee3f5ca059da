#include "campaign/heap_settings.h"

#include <malloc.h>

namespace kelvora::campaign {

void keep_freed_memory_for_batches() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace kelvora::campaign
