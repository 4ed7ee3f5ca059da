#include "campaign/heap_settings.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  kelvora::campaign::keep_freed_memory_for_batches();
  return kelvora::cli::kelvora_main(argc, argv);
}
