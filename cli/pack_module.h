#pragma once
// The HDF5 pack as a module of its own, libkelvora_pack.so beside the program, loaded by
// `kelvora pack` alone: HDF5 brings some thirty shared libraries (the network and
// cryptography stack of its remote-file support), which `kelvora run` and `kelvora campaign`
// would otherwise load at every start for nothing.

#include <atomic>
#include <filesystem>
#include <vector>

#include "campaign/pack.h"
#include "campaign/pack_merge.h"

namespace kelvora::cli {

// The module's entry points (campaign/pack.h has their promises).
struct PackModule {
  campaign::PackSummary (*pack)(const std::filesystem::path& folder,
                                const std::filesystem::path& output, campaign::Replace replace,
                                const std::atomic<bool>* stop);
  campaign::PackSummary (*merge)(const std::vector<std::filesystem::path>& inputs,
                                 const std::filesystem::path& output, campaign::Replace replace,
                                 bool allow_missing, const std::atomic<bool>* stop);
};

inline constexpr const char* kPackModuleFile = "libkelvora_pack.so";
inline constexpr const char* kPackModuleEntry = "kelvora_pack_module";

// The module's table, loading it from the program's folder on the first call. Raises a
// RunError naming the file and the loader's reason when it cannot be loaded.
const PackModule& pack_module();

}  // namespace kelvora::cli
