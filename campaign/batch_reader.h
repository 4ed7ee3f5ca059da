#pragma once
// The one reader of what a campaign leaves on the disk: batch files, their sidecars and the
// campaign folder that holds them. `kelvora pack`, `campaign --resume` and the Python
// `kelvora.load` all read through it, so nothing damaged is ever taken for whole by one of
// them while another refuses it.
//
// A batch file is read whole or refused: its header is exactly the campaign's column names,
// every line ends in a line feed and holds one number per column, and within a campaign it
// holds exactly the rows its sidecar counts. A sidecar is read whole or refused: valid JSON,
// its index the one in its name, a status a batch can end with, its rows a whole number.
// Every refusal is a DamagedFile whose message names the file, and the line where there is
// one. A whole file reads exactly as its writer wrote it, every number bit for bit.
//
// Example:
//   const CampaignFolder campaign = read_campaign_folder("out");  // DamagedFile names the file
//   for (const BatchFacts& batch : campaign.batches) {
//     if (!batch.has_table()) continue;  // "failed", or "missing": not run (yet)
//     const BatchTable table = read_table(campaign, batch);
//     std::cout << batch.index << ' ' << table(table.rows - 1, 8) << '\n';  // penicillin, g/L
//   }

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/atomic_file.h"
#include "campaign/columns.h"

namespace kelvora::campaign {

// A file is not what the campaign wrote: cut, garbled, of another shape, or not a regular
// file. The message names the file (and line) and what is wrong with it.
class DamagedFile : public FileError {
 public:
  using FileError::FileError;
};

// A table is larger than this machine's memory can hold; refused before any of it is read.
class TooLargeToHold : public FileError {
 public:
  using FileError::FileError;
};

// How a batch ended, as its sidecar says: "ok" (the whole batch), "shutdown" (stopped early
// by a safety interlock; its table holds the rows up to the stop), "failed" (no table).
// "missing" stands for a batch without a sidecar: not run yet, or another shard's.
inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusShutdown = "shutdown";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusMissing = "missing";

// Refuses (DamagedFile) a path that is not a regular file, before it is opened: reading a
// pipe could wait for ever.
void require_regular_file(const std::filesystem::path& path);

// Whether a batch that ended with `status` has a batch file.
bool status_has_table(std::string_view status);

// Reads a batch file on its own, outside any campaign: its header must be the 19 column
// names, then optionally `<name>_true` columns of some of them. Raises DamagedFile otherwise,
// or when a line is cut or a cell is not a number.
BatchTable read_batch_file(const std::filesystem::path& path);

// Reads a batch file whose header must be exactly `columns` and which must hold exactly
// `rows` rows (DamagedFile otherwise).
BatchTable read_batch_file(const std::filesystem::path& path,
                           const std::vector<std::string>& columns, std::uint64_t rows);

// One batch of a campaign as its sidecar tells it.
struct BatchFacts {
  std::uint64_t index = 0;
  std::string status{kStatusMissing};
  std::string reason;
  std::uint64_t seed = 0;
  std::uint64_t rows = 0;  // of its batch file
  nlohmann::json faults = nlohmann::json::array();      // as the sidecar lists them
  nlohmann::json variation = nlohmann::json::object();  // the drawn values

  bool has_table() const { return status_has_table(status); }
};

// Reads and checks the sidecar of batch `index` at `path` (DamagedFile when it is not whole).
BatchFacts read_sidecar(const std::filesystem::path& path, std::uint64_t index);
// The same from the sidecar's JSON, read from `path` (named in the DamagedFile).
BatchFacts sidecar_facts(const nlohmann::json& facts, const std::filesystem::path& path,
                         std::uint64_t index);

// Reads batch `index` of the campaign folder `folder` back whole, as resume checks the
// batches it keeps: its sidecar, then its batch file (when its status has one) against the
// campaign's `columns` and the sidecar's rows. Raises DamagedFile or FileError otherwise.
BatchFacts read_batch_back(const std::filesystem::path& folder,
                           const std::vector<std::string>& columns, std::uint64_t index);

// A campaign folder: its record, one entry per batch, and what does not belong to it.
struct CampaignFolder {
  std::filesystem::path folder;
  nlohmann::json record;              // campaign.json
  std::vector<std::string> columns;   // of its batch files, from the record
  std::vector<BatchFacts> batches;    // index 0..N-1; "missing" without a sidecar
  std::vector<std::string> outside;   // batch-* files of indices beyond the campaign's count
  std::vector<std::uint64_t> tables_without_sidecar;  // cut short by an interruption

  std::filesystem::path table_path(std::uint64_t index) const;
  std::uint64_t rows_with_tables() const;  // summed over the batches with a table
};

// Reads campaign.json and every sidecar of `folder` (not yet the batch files, which
// read_table reads one at a time). Raises DamagedFile for a damaged record or sidecar, a
// sidecar whose batch file is missing or not a regular file, and FileError when the folder
// holds no campaign.
CampaignFolder read_campaign_folder(const std::filesystem::path& folder);

// The batch file of `batch` (one with a table), checked against the campaign's columns and
// the sidecar's rows.
BatchTable read_table(const CampaignFolder& campaign, const BatchFacts& batch);

// The column names of a campaign record (campaign.json); DamagedFile naming `path` when it
// has none.
std::vector<std::string> record_columns(const nlohmann::json& record,
                                        const std::filesystem::path& path);

// Reads a JSON file whole (DamagedFile naming the file and line where it is not JSON).
nlohmann::json read_json_file(const std::filesystem::path& path);
// The JSON of `text`, read from `path` (DamagedFile naming the file and line where it is not).
nlohmann::json parse_json_text(const std::string& text, const std::filesystem::path& path);

// Refuses (TooLargeToHold naming `source`) a table of `rows` by `columns` doubles that this
// machine's memory cannot hold, before any of it is allocated: a file that declares more
// samples than it could hold ends in a clear message, not in the system ending the process.
void require_memory_for_samples(const std::filesystem::path& source, std::uint64_t rows,
                                std::uint64_t columns);

// Whether the file name `name` is that of a temporary file an interrupted writer of the
// campaign folder left: a hidden ".campaign.json.*.part" or ".batch-*.part".
bool is_campaign_temporary(const std::string& name);

// A value quoted in a message: whole when short, else its start and an ellipsis.
std::string quote_value(std::string_view value);

}  // namespace kelvora::campaign
