#include "cli/pack_module.h"

#include "runtime/module_loader.h"

namespace kelvora::cli {

const PackModule& pack_module() {
  return module_table<PackModule>(kPackModuleFile, kPackModuleEntry, "pack");
}

}  // namespace kelvora::cli
