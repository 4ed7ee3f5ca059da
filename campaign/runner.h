#pragma once
// The campaign runner: many batches of one configuration into one folder, on a pool of
// threads, in shards, resumable, interruptible, never leaving a partial file visible.
//
// Folder layout: campaign.json (program version, effective configuration, campaign seed,
// batch count, columns and units), then per batch K batch-K.tsv (its table, when it has
// one: it ran to its end or to an interlock's trip) and batch-K.json (its sidecar, written
// last: a batch is whole once its sidecar is there), K zero-padded to six digits
// (campaign/batch_file.h). Every file appears whole (campaign/atomic_file.h); finished
// batches reach the disk and their names in groups (campaign/publisher.h).
//
// Example:
//   const CampaignConfig config = load_config("run.toml");
//   std::atomic<bool> stop{false};  // set it (a signal handler may) to interrupt the campaign
//   const CampaignOptions options{
//       .folder = "out", .batches = 100, .seed = 42, .jobs = 4, .shard = {}};  // all in one shard
//   const CampaignSummary summary = run_campaign(
//       config, options, stop, [](const CampaignProgress& p) { std::cout << p.done << '\n'; });
//   // out/ holds campaign.json, batch-000000.tsv and .json ... batch-000099.tsv and .json

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/config.h"

namespace kelvora::campaign {

// A request the runner refuses before any work (another campaign's folder, batch files
// that exist without resume, a bad shard): the caller's mistake, nothing was written.
class CampaignRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The I-th of N disjoint sets of batch indices: the indices K with K mod N = I - 1.
struct Shard {
  std::uint64_t index = 1;  // I, from 1
  std::uint64_t count = 1;  // N
};

// Reads "I/N" with 1 <= I <= N; raises CampaignRefused naming the text otherwise.
Shard parse_shard(std::string_view text);

struct CampaignOptions {
  std::filesystem::path folder;
  std::uint64_t batches = 0;
  std::uint64_t seed = 0;
  unsigned jobs = 1;  // threads, each running one batch at a time
  Shard shard;
  bool resume = false;  // skip the batches already whole in the folder
  // The folder was checked for this campaign by prepare_campaign (a task of a cluster run,
  // say): the run makes no plan of its own and works as a resume whose batches with a
  // sidecar are whole, without reading them back again.
  bool prepared = false;
};

// Counts reported after every batch that finishes.
struct CampaignProgress {
  std::uint64_t done = 0;    // batches of this run finished (failed ones included)
  std::uint64_t failed = 0;  // of those, failed
  std::uint64_t total = 0;   // batches this run has to do
};

struct FailedBatch {
  std::uint64_t index;
  std::string reason;
};

// A batch that resume found damaged (a file cut, garbled or missing) and ran again.
struct DamagedBatch {
  std::uint64_t index;
  std::string reason;  // what the batch reader found, naming the file
};

struct CampaignSummary {
  std::uint64_t assigned = 0;       // indices of this shard
  std::uint64_t skipped = 0;        // already whole (resume)
  std::vector<DamagedBatch> damaged;  // found damaged (resume): removed and run again
  std::uint64_t written = 0;        // finished by this run, failed ones included
  std::uint64_t shutdown = 0;       // of those, ended by an interlock (status "shutdown")
  std::vector<FailedBatch> failed;  // sorted by index
  bool interrupted = false;
};

// The contents of campaign.json for a campaign.
nlohmann::json campaign_record(const CampaignConfig& config, std::uint64_t seed,
                               std::uint64_t batches);

// Runs the shard's batches into options.folder. Before any work, refuses (CampaignRefused)
// a folder that holds another campaign (a campaign.json of another configuration, seed or
// count, or batch files without a campaign.json), and batch files of this shard that exist
// already unless options.resume, and batch files that are not regular files. With resume,
// every batch whose sidecar exists is read back through the batch reader
// (campaign/batch_reader.h): a whole one is skipped, a damaged one (a file cut, garbled,
// missing, or of other rows than its sidecar says) has its files removed and is run again,
// as is every batch without a sidecar. A batch whose sidecar another process publishes
// meanwhile (an identical resume running at once) counts as done. Once the folder is
// checked, the temporary files interrupted runs left are removed when no other run is
// working in the folder.
//
// `stop` is polled between the sampling intervals of every running batch and before each
// finished batch's files are published: once it is set the running batches are abandoned, no
// new one starts, finished batches not yet published are removed, nothing partial becomes
// visible, and the summary says interrupted. `progress` (may be empty) is called from the
// publisher's thread, one call at a time, once each batch's files are visible. Raises
// FileError when a file cannot be written.
CampaignSummary run_campaign(const CampaignConfig& config, const CampaignOptions& options,
                             const std::atomic<bool>& stop,
                             const std::function<void(const CampaignProgress&)>& progress);

// What prepare_campaign found in the folder.
struct PreparedFolder {
  std::uint64_t whole = 0;            // batches of the campaign already whole (resume)
  std::vector<DamagedBatch> damaged;  // found damaged (resume): their files were removed
};

// The part of run_campaign that comes before any batch, for runs that spread the campaign's
// batches over shards run elsewhere (a Dask cluster's tasks, each run_campaign with
// options.prepared): the same refusals, then the folder and its campaign.json are written and,
// with options.resume, every batch with a sidecar is read back and the damaged ones removed.
// options.shard and options.jobs choose what is checked and on how many threads.
PreparedFolder prepare_campaign(const CampaignConfig& config, const CampaignOptions& options);

// Removes the temporary files in `folder` that runs killed part way left, unless a run is
// working in the folder; for the end of a campaign whose runs were spread over processes.
void tidy_campaign_folder(const std::filesystem::path& folder);

}  // namespace kelvora::campaign
