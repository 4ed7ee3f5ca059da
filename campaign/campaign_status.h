#pragma once
// What a campaign folder holds, read from its record and its sidecars alone (never a batch
// file): how many batches ended whole, ended by an interlock, failed, are missing, or have a
// sidecar that is damaged; how many are being written right now; and how fast batches have
// been finishing. It is what `kelvora status` prints, and what `kelvora pack` checks before it
// packs a folder with batches missing.
//
// Unlike the strict reader (campaign/batch_reader.h), a damaged sidecar is counted and named,
// not refused: a folder watched while shards write into it is still worth a look.
//
// Example:
//   const CampaignStatus status = campaign_status("out");
//   std::cout << status_text(status);           // the lines `kelvora status out` prints
//   std::cout << status_json(status).dump(2);   // `kelvora status out --json`
//   if (status.missing > 0) { ... }             // not every batch has run yet

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvora::campaign {

struct StatusNote {
  std::uint64_t index;
  std::string reason;  // a failure's reason, or what is wrong with a damaged sidecar
};

struct CampaignStatus {
  std::filesystem::path folder;
  std::uint64_t batches = 0;  // the campaign's count, from campaign.json
  std::uint64_t seed = 0;
  std::uint64_t ok = 0;        // ran to their end
  std::uint64_t shutdown = 0;  // ended by an interlock, rows kept up to the trip
  std::uint64_t failed = 0;
  std::uint64_t missing = 0;   // no sidecar yet: not run, running, or another shard's
  std::vector<StatusNote> failures;  // sorted by index
  std::vector<StatusNote> damaged;   // sidecars not whole, or whose batch file is gone; sorted
  // The missing batches (damaged ones too: they must run again) as runs of consecutive
  // indices, first and last, in order: what a shard or an array task has left to do.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_runs;
  std::uint64_t writing = 0;   // temporary files of batches being written (or left by a kill)
  std::uint64_t outside = 0;   // batch files of indices beyond the campaign's count
  // When the latest sidecar appeared (seconds since the epoch), and the rate at which batches
  // finished over the last kRateWindow before it; none without sidecars.
  std::optional<double> last_finished;
  std::optional<double> recent_rate;  // batches/s; none with fewer than two in the window

  std::uint64_t done() const { return ok + shutdown + failed; }
};

// Reads the status of the campaign in `folder`. Raises FileError when the folder holds no
// campaign or its campaign.json is damaged (DamagedFile).
CampaignStatus campaign_status(const std::filesystem::path& folder);

// The status as people read it: a few lines, the failures and damaged sidecars named (the
// first few of each, then how many more).
std::string status_text(const CampaignStatus& status);

// The missing runs as people write them: "3-5, 9, 12-40", the first `shown` runs, then
// how many more.
std::string runs_text(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs,
                      std::size_t shown);

// The status for scripts: every count, every failure and damaged sidecar by index.
nlohmann::json status_json(const CampaignStatus& status);

}  // namespace kelvora::campaign
