// The exported entry of the pack module (libkelvora_pack.so): the table of the functions that
// cli/pack_module.cpp loads.
#include "cli/pack_module.h"

extern "C" __attribute__((visibility("default"))) const kelvora::cli::PackModule*
kelvora_pack_module() {
  static constexpr kelvora::cli::PackModule kTable = {&kelvora::campaign::pack,
                                                      &kelvora::campaign::merge_packs};
  return &kTable;
}
