#pragma once
// The HDF5 pack: every sample of many batches in one file, with each batch's facts, written
// by one writer for `kelvora pack` (a campaign folder) and for the benchmark (its splits).
//
// Layout:
//   /samples   float64, one row per sample of every batch that has rows, in the order the
//              batches were added; columns `batch` (the index) then the batch columns.
//              Attributes `columns` and `units` (string arrays). Chunked and compressed
//              (shuffle and deflate), which every HDF5 reader decodes.
//   /batches   one record per batch, in the order added: index, seed (uint64), status ("ok",
//              "shutdown": ended by an interlock, its rows up to the trip, "failed" or
//              "missing": not yet run), reason (of a failure or a shutdown), rows and
//              first_row (its rows in /samples); its first fault spelled out (fault_id, 0 when none;
//              fault_kind, fault_target, fault_start, fault_end in h, fault_magnitude, NaN
//              when none or the kind takes none); `faults` (every fault, a JSON array of
//              {kind, id, target, start, end, magnitude}) and `variation` (the drawn values, a
//              JSON object); with PackHeader::detectability also `detectability` (float64,
//              NaN for a normal batch) and `detectable` (uint8). Chunked and compressed.
//   attributes of the root: version (of the program), campaign_seed, batch_count,
//              configuration (the effective configuration as JSON text), then the header's
//              further attributes (the benchmark's `set`, `scale`, `recipe_version`, ...).
// Rows stream into the file as batches are added, so a pack of any size is written in the
// memory of one batch. The pack is written to a temporary name beside the output and renamed
// when whole (a device or a pipe named as a folder's pack output is written in place instead,
// never renamed over); the file carries no time stamps, so the same batches give the same bytes.
//
// Example:
//   PackWriter writer("runs.h5", header, Replace::kNever);
//   for (const BatchRun& run : runs) writer.add(packed_batch(run), run.table);
//   const PackSummary summary = writer.finish();

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/atomic_file.h"
#include "campaign/batch.h"

namespace kelvora::campaign {

struct PackSummary {
  std::uint64_t batches = 0;  // records of /batches
  std::uint64_t ok = 0;
  std::uint64_t shutdown = 0;  // ended by an interlock: packed, with their rows to the trip
  std::uint64_t failed = 0;
  std::uint64_t missing = 0;
  std::uint64_t rows = 0;      // of /samples
  std::uint64_t outside = 0;   // batch files of indices beyond the campaign, left out
};

// The pack was stopped on request; nothing was left behind.
class PackStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a pack says of itself.
struct PackHeader {
  std::string version;             // of the program that made the batches
  std::uint64_t campaign_seed = 0;
  nlohmann::json configuration = nlohmann::json::object();  // the effective configuration
  std::vector<std::string> columns;  // names of the batch columns (without `batch`)
  std::vector<std::string> units;    // one per column
  // Further root attributes: each a string or a whole number (uint64).
  nlohmann::json attributes = nlohmann::json::object();
  // Whether /batches holds `detectability` and `detectable`.
  bool detectability = false;
};

// The facts of one batch, as /batches records them.
struct PackedBatch {
  std::uint64_t index = 0;
  std::uint64_t seed = 0;
  std::string status = "missing";  // "ok", "failed", "shutdown" or "missing"
  std::string reason;
  nlohmann::json faults = nlohmann::json::array();      // as fault_json gives them
  nlohmann::json variation = nlohmann::json::object();  // as the batch's JSON records it
  std::optional<double> detectability;                  // none: a normal batch
  bool detectable = false;
};

// The status of a run as the batch's files name it.
std::string batch_status(const BatchRun& run);

// A batch run's facts (its seed 0 when it ran from the console program's generator).
PackedBatch packed_batch(const BatchRun& run);

// Writes a pack batch by batch. Not for use by two threads at once.
class PackWriter {
 public:
  // Starts the pack at a temporary name beside `output`. Raises FileExists when `output`
  // exists and `replace` is Replace::kNever, FileError when it cannot be created.
  PackWriter(const std::filesystem::path& output, const PackHeader& header, Replace replace);
  // Writes straight into `file`, an empty file its caller made and holds (a locked temporary),
  // and leaves naming and publishing it to that caller.
  struct InPlace {};
  PackWriter(InPlace, const std::filesystem::path& file, const PackHeader& header);
  ~PackWriter();  // a pack not finished leaves nothing behind
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Adds one batch: its facts and its rows, `rows` rows by header.columns.size() values,
  // row-major (none for a batch without a table). Raises FileError for a row of the wrong
  // width or a failed write.
  void add(const PackedBatch& batch, std::span<const double> rows_by_columns);
  // The same from a batch table (column-major, as simulate_batch gives it).
  void add(const PackedBatch& batch, const BatchTable& table);

  // Writes /batches and the batch count, makes the file durable and gives it its name.
  PackSummary finish();

 private:
  struct File;
  void start(const PackHeader& header, unsigned open_flags);
  std::unique_ptr<File> file_;
};

// Packs the campaign in `folder` into `output`, reading it through campaign/batch_reader.h.
// Raises FileError when the folder holds no campaign, or the pack cannot be written or would
// be written inside the folder; DamagedFile (naming the file and line) when a record, sidecar
// or batch file is not whole; FileExists when `output` exists and `replace` is
// Replace::kNever. `stop` (may be null) is polled between
// batches: once set, the temporary file is removed and PackStopped raised.
PackSummary pack(const std::filesystem::path& folder, const std::filesystem::path& output,
                 Replace replace, const std::atomic<bool>* stop = nullptr);

// Writes a pack at `output` under the writer rules: built in a locked temporary beside it
// (in the system's temporary folder for a device or a pipe, then copied in place), given its
// name once `fill` has added every batch and the writer finished; temporaries an interrupted
// writer of the same output left are removed first. Raises what `fill` raises, FileExists
// (when `output` exists and `replace` is Replace::kNever) or FileError; nothing is left
// behind on any error.
PackSummary write_pack(const std::filesystem::path& output, Replace replace,
                       const PackHeader& header, const std::function<void(PackWriter&)>& fill);

}  // namespace kelvora::campaign
