#include "campaign/runner.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <thread>

#include "campaign/atomic_file.h"
#include "campaign/batch.h"
#include "campaign/batch_file.h"
#include "campaign/version.h"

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

std::vector<std::uint64_t> shard_indices(const CampaignOptions& options) {
  std::vector<std::uint64_t> indices;
  for (std::uint64_t k = options.shard.index - 1; k < options.batches; k += options.shard.count) {
    indices.push_back(k);
  }
  return indices;
}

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

// Checks the folder before any work; returns the indices this run has to do.
std::vector<std::uint64_t> plan(const CampaignOptions& options, const nlohmann::json& record) {
  std::vector<std::uint64_t> todo = shard_indices(options);
  if (!std::filesystem::exists(options.folder)) return todo;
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
  std::vector<std::uint64_t> pending;
  for (std::uint64_t k : todo) {
    const bool whole = std::filesystem::exists(sidecar_path(options, k));
    const bool started = whole || std::filesystem::exists(table_path(options, k));
    if (started && !options.resume) {
      throw CampaignRefused(options.folder.string() + " already holds batch " + std::to_string(k) +
                            "; add --resume to run only the missing batches. Nothing was "
                            "written.");
    }
    if (!whole) pending.push_back(k);
  }
  return pending;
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

// The pool's shared state: the next position in the work list, the first error, and the
// counts reported to the caller.
class Pool {
 public:
  Pool(const CampaignConfig& config, const CampaignOptions& options,
       const std::vector<std::uint64_t>& todo, const std::atomic<bool>& stop,
       const std::function<void(const CampaignProgress&)>& progress)
      : config_(config), options_(options), todo_(todo), stop_(stop), progress_(progress) {
    counts_.total = todo.size();
  }

  void run(unsigned jobs);
  CampaignSummary summary() const;

 private:
  bool stopping() const { return stop_.load() || failed_.load(); }
  void work();
  void publish(const BatchRun& run);
  void finished(const BatchRun& run);

  const CampaignConfig& config_;
  const CampaignOptions& options_;
  const std::vector<std::uint64_t>& todo_;
  const std::atomic<bool>& stop_;
  const std::function<void(const CampaignProgress&)>& progress_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};  // a file could not be written: everyone stops
  std::mutex mutex_;                 // guards what follows
  std::exception_ptr error_;
  CampaignProgress counts_;
  std::vector<FailedBatch> failures_;
};

void Pool::run(unsigned jobs) {
  const unsigned threads = std::max(1u, std::min<unsigned>(jobs, todo_.size()));
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([this] { work(); });
  }
  if (error_) std::rethrow_exception(error_);
}

void Pool::work() {
  while (!stopping()) {
    const std::size_t position = next_.fetch_add(1);
    if (position >= todo_.size()) return;
    const BatchRun run = simulate_batch(config_, options_.seed, todo_[position]);
    if (stopping()) return;  // abandoned: nothing of it becomes visible
    try {
      publish(run);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_ = true;
      return;
    }
    finished(run);
  }
}

// The table first, then the sidecar that marks the batch whole. A table left by an
// interrupted earlier run (resume, no sidecar) is the same batch and may be replaced.
void Pool::publish(const BatchRun& run) {
  const Replace replace = options_.resume ? Replace::kAllowed : Replace::kNever;
  if (run.ok) write_batch_file(table_path(options_, run.index), run.table, replace);
  write_file_whole(sidecar_path(options_, run.index), batch_sidecar(run).dump(2) + "\n",
                   Replace::kNever);
}

void Pool::finished(const BatchRun& run) {
  std::lock_guard lock(mutex_);
  ++counts_.done;
  if (!run.ok) {
    ++counts_.failed;
    failures_.push_back({run.index, run.reason});
  }
  if (progress_) progress_(counts_);
}

CampaignSummary Pool::summary() const {
  CampaignSummary summary;
  summary.written = counts_.done;
  summary.failed = failures_;
  std::sort(summary.failed.begin(), summary.failed.end(),
            [](const FailedBatch& a, const FailedBatch& b) { return a.index < b.index; });
  summary.interrupted = stop_.load() && counts_.done < counts_.total;
  return summary;
}

}  // namespace

Shard parse_shard(std::string_view text) {
  Shard shard;
  const std::size_t slash = text.find('/');
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const bool ok = slash != std::string_view::npos &&
                  std::from_chars(begin, begin + slash, shard.index).ptr == begin + slash &&
                  std::from_chars(begin + slash + 1, end, shard.count).ptr == end && slash > 0 &&
                  slash + 1 < text.size() && shard.index >= 1 && shard.index <= shard.count;
  if (!ok) {
    throw CampaignRefused("--shard " + std::string(text) +
                          ": expected I/N with whole numbers 1 <= I <= N, such as 2/8.");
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
  record["columns"] = columns;
  return record;
}

CampaignSummary run_campaign(const CampaignConfig& config, const CampaignOptions& options,
                             const std::atomic<bool>& stop,
                             const std::function<void(const CampaignProgress&)>& progress) {
  const nlohmann::json record = campaign_record(config, options.seed, options.batches);
  const std::vector<std::uint64_t> todo = plan(options, record);
  write_record(options, record);
  Pool pool(config, options, todo, stop, progress);
  pool.run(options.jobs);
  CampaignSummary summary = pool.summary();
  summary.assigned = shard_indices(options).size();
  summary.skipped = summary.assigned - todo.size();
  return summary;
}

}  // namespace kelvora::campaign
