#pragma once
// Packs of the shards of one campaign merged into the pack of the whole campaign: for shards
// run on machines that share no file system, each packed where it ran (`kelvora pack
// --allow-missing`), then merged anywhere (`kelvora merge`). The merged pack is byte for byte
// the pack of one folder holding every shard's batches: the same header, each batch's record
// and rows taken from the one pack that holds it, in index order, through the one pack writer
// (campaign/pack.h).
//
// Refused before anything is written (MergeRefused, naming the files): packs of different
// campaigns (program version, seed, configuration, batch count, columns or attributes
// differ), a pack that is not a campaign's (no /batches with one record per index in
// order), a batch that two packs both hold (overlapping shards), and, unless
// `allow_missing`, a batch none holds. A pack that cannot be read whole is a DamagedFile.
//
// Example:
//   pack("shard-1", "shard-1.h5", Replace::kNever);  // each machine packs its own shard
//   pack("shard-2", "shard-2.h5", Replace::kNever);
//   merge_packs({"shard-1.h5", "shard-2.h5"}, "all.h5", Replace::kNever, false);

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "campaign/atomic_file.h"
#include "campaign/pack.h"

namespace kelvora::campaign {

// The packs cannot be merged into one campaign's pack; nothing was written.
class MergeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Merges `inputs` into `output` (FileExists when it exists and `replace` is Replace::kNever).
// `stop` (may be null) is polled between batches: once set, nothing is left behind and
// PackStopped is raised.
PackSummary merge_packs(const std::vector<std::filesystem::path>& inputs,
                        const std::filesystem::path& output, Replace replace, bool allow_missing,
                        const std::atomic<bool>* stop = nullptr);

}  // namespace kelvora::campaign
