#include "campaign/runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "campaign/atomic_file.h"
#include "campaign/batch.h"
#include "campaign/batch_file.h"
#include "campaign/batch_reader.h"
#include "campaign/scenario.h"
#include "campaign/publisher.h"
#include "campaign/version.h"
#include "runtime/message_text.h"
#include "runtime/number_text.h"
#include "runtime/worker_pool.h"
#include "sim/interval_limit.h"

namespace kelvora::campaign {
namespace {

constexpr std::string_view kRecordName = "campaign.json";
constexpr std::string_view kTableExtension = ".tsv";
constexpr std::string_view kSidecarExtension = ".json";

std::filesystem::path table_path(const CampaignOptions& options, std::uint64_t index) {
  return options.folder / batch_file_name(index, kTableExtension);
}

std::filesystem::path sidecar_path(const CampaignOptions& options, std::uint64_t index) {
  return options.folder / batch_file_name(index, kSidecarExtension);
}

// The shard's indices without a list: position p holds index (I - 1) + p N.
struct ShardIndices {
  std::uint64_t first;
  std::uint64_t step;
  std::uint64_t count;

  explicit ShardIndices(const CampaignOptions& o)
      : first(o.shard.index - 1),
        step(o.shard.count),
        count(o.batches > first ? (o.batches - first - 1) / step + 1 : 0) {}

  std::uint64_t at(std::uint64_t position) const { return first + position * step; }
  bool holds(std::uint64_t index) const {
    return index >= first && index < first + count * step && (index - first) % step == 0;
  }
};

bool holds_batch_files(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("batch-")) return true;
  }
  return false;
}

// Refuses `existing` (a campaign.json) unless it records the same campaign as `ours`.
void check_same_campaign(const nlohmann::json& existing, const nlohmann::json& ours,
                         const std::filesystem::path& folder) {
  std::string differences;
  for (const char* field : {"configuration", "seed", "batches"}) {
    if (!existing.contains(field) || existing[field] != ours[field]) {
      differences += (differences.empty() ? "" : ", ") + std::string(field);
    }
  }
  if (!differences.empty()) {
    throw CampaignRefused(folder.string() + " holds another campaign (its " + differences +
                          " differ); choose another folder. Nothing was written.");
  }
}

nlohmann::json read_record(const std::filesystem::path& path) {
  try {
    return nlohmann::json::parse(read_file(path));
  } catch (const nlohmann::json::exception&) {
    throw CampaignRefused(path.string() + " is not a campaign record; nothing was written.");
  }
}

// What the folder holds of the shard before any work.
struct FolderPlan {
  std::vector<std::uint64_t> whole;   // batches kept, sorted: their files are whole
  std::vector<DamagedBatch> damaged;  // batches whose files are not whole: rerun
};

// Reads every kept batch back through the batch reader, on the pool: the sidecar, and the
// batch file against the sidecar's rows and the campaign's columns.
std::vector<DamagedBatch> find_damaged(const std::filesystem::path& folder,
                                       const std::vector<std::string>& columns,
                                       const std::vector<std::uint64_t>& kept,
                                       WorkerPool& workers) {
  std::mutex mutex;
  std::vector<DamagedBatch> damaged;
  workers.run(kept.size(), [&](std::size_t i) {
    try {
      read_batch_back(folder, columns, kept[i]);
    } catch (const FileError& e) {
      std::lock_guard lock(mutex);
      damaged.push_back({kept[i], e.what()});
    }
  });
  std::sort(damaged.begin(), damaged.end(),
            [](const DamagedBatch& a, const DamagedBatch& b) { return a.index < b.index; });
  return damaged;
}

// Checks the folder before any work; finds which of the shard's batches are whole already
// (they are skipped) and which are damaged (they are run again). Writes nothing.
FolderPlan plan(const CampaignOptions& options, const nlohmann::json& record, WorkerPool& workers) {
  if (!std::filesystem::exists(options.folder)) return {};
  if (!std::filesystem::is_directory(options.folder)) {
    throw CampaignRefused(options.folder.string() + " exists and is not a folder.");
  }
  const std::filesystem::path record_path = options.folder / kRecordName;
  if (std::filesystem::exists(record_path)) {
    check_same_campaign(read_record(record_path), record, options.folder);
  } else if (holds_batch_files(options.folder)) {
    throw CampaignRefused(options.folder.string() +
                          " holds batch files but no campaign.json; choose another folder. "
                          "Nothing was written.");
  }
  const ShardIndices shard(options);
  std::vector<std::uint64_t> kept;
  for (const auto& entry : std::filesystem::directory_iterator(options.folder)) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::uint64_t> table = batch_index(name, kTableExtension);
    const std::optional<std::uint64_t> sidecar = batch_index(name, kSidecarExtension);
    const std::optional<std::uint64_t> index = table ? table : sidecar;
    if (!index || !shard.holds(*index)) continue;
    if (!options.resume) {
      throw CampaignRefused(options.folder.string() + " already holds batch " +
                            std::to_string(*index) +
                            "; add --resume to run only the missing batches. Nothing was "
                            "written.");
    }
    if (!takes_renamed_file(entry.path())) {
      throw CampaignRefused(entry.path().string() +
                            " is not a regular file; move it out of the campaign folder. "
                            "Nothing was written.");
    }
    if (sidecar) kept.push_back(*index);
  }
  FolderPlan found;
  found.damaged = find_damaged(options.folder, record_columns(record, record_path), kept, workers);
  std::sort(kept.begin(), kept.end());
  for (const DamagedBatch& d : found.damaged) {
    kept.erase(std::lower_bound(kept.begin(), kept.end(), d.index));
  }
  found.whole = std::move(kept);
  return found;
}

// A shared lock on the campaign folder held by every run in it, from before it writes its
// first file to its end. The run that finds no other holding it removes the temporary files
// interrupted runs left: with no other run alive, every temporary in the folder is stale.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;  // a folder that cannot be opened cannot be written either
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      remove_stale_temporaries(folder);
    }
    ::flock(fd_, LOCK_SH);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  static void remove_stale_temporaries(const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (is_campaign_temporary(entry.path().filename().string())) {
        std::filesystem::remove(entry.path(), ignored);
      }
    }
  }

  int fd_;
};

// Removes the files of the damaged batches, the sidecar first: until the batch is run
// again it is missing, never taken for whole.
void remove_damaged(const CampaignOptions& options, const std::vector<DamagedBatch>& damaged) {
  for (const DamagedBatch& batch : damaged) {
    for (const std::filesystem::path& path :
         {sidecar_path(options, batch.index), table_path(options, batch.index)}) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) throw FileError("Could not remove " + path.string() + ": " + ec.message());
    }
  }
}

// Creates the folder and its campaign.json, or finds the one another shard just wrote.
void write_record(const CampaignOptions& options, const nlohmann::json& record) {
  std::filesystem::create_directories(options.folder);
  const std::filesystem::path path = options.folder / kRecordName;
  try {
    write_file_whole(path, record.dump(2) + "\n", Replace::kNever);
  } catch (const FileExists&) {
    check_same_campaign(read_record(path), record, options.folder);
  }
}

// The run's shared state: whether to stop, and the counts reported to the caller. The worker
// pool hands out the shard's positions in order; each task writes its batch's files under
// temporary names and hands them to the publisher, which makes them durable and visible in
// groups.
class ShardRun {
 public:
  ShardRun(const CampaignConfig& config, const CampaignOptions& options,
           const std::vector<std::uint64_t>& whole, const std::atomic<bool>& stop,
           const std::function<void(const CampaignProgress&)>& progress)
      : config_(config),
        options_(options),
        whole_(whole),
        shard_(options),
        stop_(stop),
        progress_(progress),
        publisher_(options.folder, stop, [this](const PendingBatch& b) { finished(b); }) {
    counts_.total = shard_.count - whole.size();
  }

  void run(WorkerPool& workers);
  CampaignSummary summary() const;

 private:
  void run_positions(WorkerPool& workers);
  bool stopping() const { return stop_.load() || failed_.load() || publisher_.failed(); }
  bool resuming() const { return options_.resume || options_.prepared; }
  void run_position(std::uint64_t position, WorkerPool& workers);
  PendingBatch write(const BatchRun& run) const;
  void finished(const PendingBatch& batch);
  void found_done();

  const CampaignConfig& config_;
  const CampaignOptions& options_;
  const std::vector<std::uint64_t>& whole_;  // found whole before the run, sorted
  const ShardIndices shard_;
  const std::atomic<bool>& stop_;
  const std::function<void(const CampaignProgress&)>& progress_;
  std::atomic<bool> failed_{false};  // a file could not be written: everyone stops
  std::mutex mutex_;                 // guards what follows
  CampaignProgress counts_;
  std::uint64_t shutdowns_ = 0;  // batches of this run an interlock ended
  std::vector<FailedBatch> failures_;
  std::uint64_t found_done_ = 0;  // sidecars that appeared after the plan (another run's)
  GroupPublisher publisher_;      // last: its thread may report to everything above
};

void ShardRun::run(WorkerPool& workers) {
  try {
    run_positions(workers);
  } catch (const FileExists& e) {
    // Files of this run are visible already: no longer the caller's mistake of a folder
    // that was taken, but a write that failed.
    throw FileError(std::string(e.what()) + " Another process wrote it meanwhile.");
  }
}

void ShardRun::run_positions(WorkerPool& workers) {
  std::exception_ptr error;
  try {
    workers.run(shard_.count, [&](std::size_t position) { run_position(position, workers); });
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) return publisher_.finish();
  try {
    publisher_.finish();  // what was handed over is whole; an error of its own comes second
  } catch (const FileError&) {
  }
  std::rethrow_exception(error);
}

// One batch of the shard. On interruption or a failed write the pool hands out no further
// positions; a batch interrupted part way is abandoned and nothing of it becomes visible.
void ShardRun::run_position(std::uint64_t position, WorkerPool& workers) {
  if (stopping()) return workers.stop_early();
  const std::uint64_t index = shard_.at(position);
  if (resuming() && std::filesystem::exists(sidecar_path(options_, index))) {
    // Whole before the run, or published meanwhile by an identical run.
    if (!std::binary_search(whole_.begin(), whole_.end(), index)) found_done();
    return;
  }
  const BatchRun run = simulate_batch(config_, options_.seed, index, &stop_);
  if (stopping()) return workers.stop_early();
  try {
    publisher_.submit(write(run));
  } catch (...) {
    failed_ = true;  // the batches still running are abandoned; the pool rethrows this
    throw;
  }
}

// The batch's files under temporary names: the table first, then the sidecar that marks the
// batch whole. A table left by an interrupted earlier run (resume, no sidecar) is the same
// batch and may be replaced.
PendingBatch ShardRun::write(const BatchRun& run) const {
  PendingBatch batch{.index = run.index,
                     .ok = run.ok,
                     .shutdown = run.shutdown.has_value(),
                     .reason = run.reason,
                     .files = {},
                     .done_elsewhere = resuming()};
  try {
    if (run.ok) {
      const std::filesystem::path table = table_path(options_, run.index);
      batch.files.push_back({write_temporary(table, batch_text(run.table)), table,
                             resuming() ? Replace::kAllowed : Replace::kNever});
    }
    const std::filesystem::path sidecar = sidecar_path(options_, run.index);
    batch.files.push_back(
        {write_temporary(sidecar, batch_sidecar(run).dump(2) + "\n"), sidecar, Replace::kNever});
  } catch (...) {
    std::error_code ignored;
    for (const PendingFile& file : batch.files) std::filesystem::remove(file.temporary, ignored);
    throw;
  }
  return batch;
}

void ShardRun::finished(const PendingBatch& batch) {
  std::lock_guard lock(mutex_);
  ++counts_.done;
  if (batch.shutdown) ++shutdowns_;
  if (!batch.ok) {
    ++counts_.failed;
    failures_.push_back({batch.index, batch.reason});
  }
  if (progress_) progress_(counts_);
}

void ShardRun::found_done() {
  std::lock_guard lock(mutex_);
  if (counts_.total > counts_.done) --counts_.total;
  ++found_done_;
}

CampaignSummary ShardRun::summary() const {
  CampaignSummary summary;
  summary.skipped = found_done_;
  summary.written = counts_.done;
  summary.shutdown = shutdowns_;
  summary.failed = failures_;
  std::sort(summary.failed.begin(), summary.failed.end(),
            [](const FailedBatch& a, const FailedBatch& b) { return a.index < b.index; });
  summary.interrupted = stop_.load() && counts_.done < counts_.total;
  return summary;
}

}  // namespace

namespace {

// Whether `text` is, as a whole, a number that fits in 64 bits.
bool read_whole(std::string_view text, std::uint64_t& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc() && stop == end;
}

}  // namespace

Shard parse_shard(std::string_view text) {
  Shard shard;
  const std::size_t slash = text.find('/');
  const bool ok = slash != std::string_view::npos &&
                  read_whole(text.substr(0, slash), shard.index) &&
                  read_whole(text.substr(slash + 1), shard.count) && shard.index >= 1 &&
                  shard.index <= shard.count;
  if (!ok) {
    throw CampaignRefused("--shard " + cut_text(text) +
                          ": expected I/N with whole numbers 1 <= I <= N < 2^64, such as 2/8.");
  }
  return shard;
}

nlohmann::json campaign_record(const CampaignConfig& config, std::uint64_t seed,
                               std::uint64_t batches) {
  nlohmann::json record;
  record["program"] = "kelvora";
  record["version"] = kVersion;
  record["configuration"] = effective_json(config);
  record["seed"] = seed;
  record["batches"] = batches;
  nlohmann::json columns = nlohmann::json::array();
  for (const Column& column : kColumns) {
    columns.push_back({{"name", column.name}, {"unit", column.unit}});
  }
  if (config.scenario->second_fault) {
    columns.push_back({{"name", kSecondFaultColumn}, {"unit", "label"}});
  }
  for (std::size_t c : truth_columns(*config.scenario)) {
    const TrueColumn truth = true_column(c);
    columns.push_back({{"name", truth.name}, {"unit", truth.unit}});
  }
  record["columns"] = columns;
  return record;
}

namespace {

// Every job holds a whole batch in memory while it runs: together they must fit, or the
// campaign would be ended by the system part way, for want of memory.
void require_memory_for_jobs(const BatchConfig& batch, const CampaignOptions& options) {
  const std::uint64_t at_once = std::min<std::uint64_t>(options.jobs, options.batches);
  const std::uint64_t fit = max_batches_held(batch.tt, batch.step2);
  if (at_once <= fit) return;
  throw CampaignRefused("--jobs " + std::to_string(options.jobs) + " would run " +
                        std::to_string(at_once) + " batches of " + num2str(batch.tt) +
                        " h at once, but this machine's memory holds only " + std::to_string(fit) +
                        " of them at a time; give --jobs " + std::to_string(fit) + " or fewer.");
}

}  // namespace

namespace {

// `jobs` threads at most, the caller among them; never more than the shard has batches.
unsigned pool_helpers(const CampaignOptions& options) {
  const std::uint64_t assigned = ShardIndices(options).count;
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(options.jobs, assigned), 1, ~0u) - 1);
}

// The folder checked (unless the caller did), created with its campaign.json, its damaged
// batches removed, and the lock its runs share held for as long as this lives.
struct ReadyFolder {
  FolderPlan found;
  std::unique_ptr<FolderLock> lock;
};

ReadyFolder ready_folder(const CampaignOptions& options, const nlohmann::json& record,
                         WorkerPool& workers, bool check) {
  ReadyFolder ready;
  if (check) ready.found = plan(options, record, workers);
  std::filesystem::create_directories(options.folder);
  ready.lock = std::make_unique<FolderLock>(options.folder);
  write_record(options, record);
  remove_damaged(options, ready.found.damaged);
  return ready;
}

}  // namespace

CampaignSummary run_campaign(const CampaignConfig& config, const CampaignOptions& options,
                             const std::atomic<bool>& stop,
                             const std::function<void(const CampaignProgress&)>& progress) {
  require_memory_for_jobs(config.batch, options);
  const nlohmann::json record = campaign_record(config, options.seed, options.batches);
  WorkerPool workers(pool_helpers(options));
  const ReadyFolder ready = ready_folder(options, record, workers, !options.prepared);
  const FolderPlan& found = ready.found;
  ShardRun shard_run(config, options, found.whole, stop, progress);
  shard_run.run(workers);
  CampaignSummary summary = shard_run.summary();
  summary.assigned = ShardIndices(options).count;
  summary.skipped += found.whole.size();
  summary.damaged = found.damaged;
  return summary;
}

PreparedFolder prepare_campaign(const CampaignConfig& config, const CampaignOptions& options) {
  require_memory_for_jobs(config.batch, options);
  const nlohmann::json record = campaign_record(config, options.seed, options.batches);
  WorkerPool workers(pool_helpers(options));
  const ReadyFolder ready = ready_folder(options, record, workers, true);
  return {ready.found.whole.size(), ready.found.damaged};
}

void tidy_campaign_folder(const std::filesystem::path& folder) {
  // Taking the folder's lock removes them when no other run holds it.
  const FolderLock lock(folder);
}

}  // namespace kelvora::campaign
