/*
 * Works out how far a campaign has come purely from the files in its folder, and renders the
 * answer as text or JSON. campaign_status takes the batch count and seed from the record, lists
 * the folder once, then reads the sidecars in parallel and sorts them into whole, shut down,
 * failed and damaged. The listing has to come first, because a sidecar that claims a table is
 * checked against it. A bad record ends the call with an exception, while a bad sidecar becomes a
 * note on its batch. The recent rate and the missing runs are derived from the same sidecar list.
 */
#include "campaign/campaign_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "campaign/batch_file.h"
#include "campaign/batch_reader.h"
#include "runtime/worker_pool.h"
#include "sim/interval_limit.h"

namespace kelvora::campaign {
namespace {

constexpr std::string_view kRecordName = "campaign.json";
constexpr std::string_view kTableExtension = ".tsv";
constexpr std::string_view kSidecarExtension = ".json";
// The span before the latest finish over which the recent rate is taken: long enough to
// average over many batches of a slow configuration, short enough to follow a change in the
// machines at work.
constexpr double kRateWindow = 300.0;
// Failures and damaged sidecars the text names one by one; --json names them all.
constexpr std::size_t kNamedInText = 10;

// One sidecar as the status needs it.
struct SidecarSeen {
  std::uint64_t index = 0;
  std::string status;       // empty when damaged
  std::string reason;       // a failure's reason, or the damage
  double modified = 0;      // seconds since the epoch
};

// A folder opened for reading the files in it by name: one lookup of the name per file,
// where a path would be looked up from the root for every call on it.
class OpenFolder {
 public:
  // O_DIRECTORY makes the open fail on anything but a folder. When the constructor throws, the
  // destructor does not run, so close is never called on -1.
  explicit OpenFolder(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw FileError("Could not open " + folder.string() + ": " + std::strerror(errno));
  }
  ~OpenFolder() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A regular file's text and modification time (seconds since the epoch). Opened without
// waiting, so a pipe in a sidecar's place is refused, never read.
struct FileRead {
  std::string text;
  double modified = 0;
};

// The file is opened by `name` relative to the folder; `path` serves only the messages.
FileRead read_in(const OpenFolder& folder, const std::string& name,
                 const std::filesystem::path& path) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw FileError("Could not open " + path.string() + ": " + std::strerror(errno));
  FileRead file;
  struct stat info;
  // Asks the open descriptor, not the name, so type, time and size belong to the very file being
  // read even if the name is replaced meanwhile.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular) {
    file.modified = static_cast<double>(info.st_mtim.tv_sec) +
                    1e-9 * static_cast<double>(info.st_mtim.tv_nsec);
    file.text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    // One read may deliver less than asked for, so reading goes on from where the last one stopped
    // until the size seen by fstat is reached.
    while (got < file.text.size()) {
      const ssize_t n = ::read(fd, file.text.data() + got, file.text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // If the file has shrunk since fstat, this drops the tail that resize filled with zero bytes.
    file.text.resize(got);
  }
  ::close(fd);
  // Thrown only after the close, so refusing the file does not leak its descriptor.
  if (!regular) throw DamagedFile(path.string() + ": not a regular file.");
  return file;
}

// The folder's batch names, split into sidecars and tables of the campaign's indices.
struct FolderListing {
  std::vector<std::uint64_t> sidecars;
  std::vector<bool> has_table;
  std::uint64_t writing = 0;
  std::uint64_t outside = 0;
};

FolderListing list_folder(const std::filesystem::path& folder, std::uint64_t count) {
  FolderListing listing;
  // Takes memory in proportion to `count`, which is why campaign_status checks the count before
  // calling.
  listing.has_table.assign(count, false);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (is_campaign_temporary(name)) {
      ++listing.writing;
      continue;
    }
    const std::optional<std::uint64_t> table = batch_index(name, kTableExtension);
    const std::optional<std::uint64_t> sidecar = batch_index(name, kSidecarExtension);
    const std::optional<std::uint64_t> index = table ? table : sidecar;
    if (!index) continue;
    // Keeps every stored index below `count`. The later lookups in has_table and in missing_runs
    // index by it without a check of their own.
    if (*index >= count) {
      ++listing.outside;
    } else if (table) {
      // A table alone does not finish a batch: without a sidecar its index stays missing.
      listing.has_table[*index] = true;
    } else {
      listing.sidecars.push_back(*index);
    }
  }
  return listing;
}

// Reads every sidecar on all processors: at 10^5 batches the parsing, not the listing, is
// what takes the time.
std::vector<SidecarSeen> read_sidecars(const std::filesystem::path& folder,
                                       const FolderListing& listing) {
  // Sized up front so that each task writes only its own element and the threads need no lock.
  std::vector<SidecarSeen> seen(listing.sidecars.size());
  const OpenFolder open_folder(folder);
  WorkerPool workers(WorkerPool::processors() - 1);
  workers.run(seen.size(), [&](std::size_t i) {
    SidecarSeen& s = seen[i];
    s.index = listing.sidecars[i];
    const std::string name = batch_file_name(s.index, kSidecarExtension);
    const std::filesystem::path path = folder / name;
    // Caught per sidecar, so one bad file becomes a note and the others are still read.
    try {
      const FileRead file = read_in(open_folder, name, path);
      // Set before parsing, so a sidecar that is read but proves damaged still counts towards the
      // last finish and the rate. One that could not be read keeps 0.
      s.modified = file.modified;
      const BatchFacts facts = sidecar_facts(parse_json_text(file.text, path), path, s.index);
      // Leaves `status` empty, the mark of damage the callers test for, although the sidecar
      // itself parsed.
      if (facts.has_table() && !listing.has_table[s.index]) {
        s.reason = "its sidecar says " + quote_value(facts.status) + " but " +
                   batch_file_name(s.index, kTableExtension) + " is missing.";
      } else {
        s.status = facts.status;
        s.reason = facts.reason;
      }
    } catch (const FileError& e) {
      s.reason = e.what();
    }
  });
  return seen;
}

// The window ends at the latest finish, not at the present, so a stopped campaign keeps its last
// rate. For finishes at 1000, 1100, 1250 and 1400 s the window starts at 1100 s, which is
// included: three finishes over 300 s give 2 / 300, about 0.0067 batches/s. A single finish, or
// several at the same instant, gives no rate.
void add_rate(CampaignStatus& status, const std::vector<SidecarSeen>& seen) {
  if (seen.empty()) return;
  double last = 0;
  for (const SidecarSeen& s : seen) last = std::max(last, s.modified);
  status.last_finished = last;
  double first = last;
  std::uint64_t in_window = 0;
  for (const SidecarSeen& s : seen) {
    if (s.modified < last - kRateWindow) continue;
    ++in_window;
    first = std::min(first, s.modified);
  }
  // n finishes span n - 1 intervals.
  if (in_window >= 2 && last > first) status.recent_rate = (in_window - 1) / (last - first);
}

// Runs of the indices below `count` without a whole sidecar.
std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_runs(
    std::uint64_t count, const std::vector<SidecarSeen>& seen) {
  std::vector<bool> done(count, false);
  // A damaged sidecar has an empty status, so its batch falls into a run like one with no sidecar.
  for (const SidecarSeen& s : seen) done[s.index] = !s.status.empty();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (done[k]) continue;
    // Extends the last run when `k` directly follows it. Both ends are inclusive: of 6 batches
    // with 1 and 4 done, the runs are 0-0, 2-3 and 5-5.
    if (!runs.empty() && runs.back().second + 1 == k) {
      runs.back().second = k;
    } else {
      runs.emplace_back(k, k);
    }
  }
  return runs;
}

// The checks come before the lookup because operator[] on a const json must not be given an absent
// key. Only a non-negative integer passes: -1, 2.5 and "5" are all refused.
std::uint64_t record_number(const nlohmann::json& record, const char* key,
                            const std::filesystem::path& path) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_number_unsigned()) {
    throw DamagedFile(path.string() + ": \"" + key + "\" is missing or not a whole number.");
  }
  return record[key].get<std::uint64_t>();
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  char text[32];
  // The factor 100.0 turns the division into floating point, so 1 of 3 gives 33.3 %. A campaign of
  // 0 batches counts as complete instead of dividing by 0.
  std::snprintf(text, sizeof text, "%.1f %%", whole == 0 ? 100.0 : 100.0 * part / whole);
  return text;
}

// Fractions of a second are dropped: 86399.9 gives 1970-01-01T23:59:59Z. gmtime_r fills the
// caller's struct, so no static buffer is shared between threads.
std::string utc_time(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Names the notes in the order given, which campaign_status has made ascending by index. Of 13
// notes, 10 get a line each and the last line counts the other 3.
void name_notes(std::string& text, const char* what, const std::vector<StatusNote>& notes) {
  for (std::size_t i = 0; i < std::min(notes.size(), kNamedInText); ++i) {
    text += "  batch " + std::to_string(notes[i].index) + " " + what + ": " + notes[i].reason + "\n";
  }
  if (notes.size() > kNamedInText) {
    text += "  ... and " + std::to_string(notes.size() - kNamedInText) + " more " + what +
            " batches (--json lists them all)\n";
  }
}

nlohmann::json notes_json(const std::vector<StatusNote>& notes) {
  // Starts as an array so that no notes come out as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const StatusNote& note : notes) list.push_back({{"index", note.index}, {"reason", note.reason}});
  return list;
}

}  // namespace

CampaignStatus campaign_status(const std::filesystem::path& folder) {
  const std::filesystem::path record_path = folder / kRecordName;
  // Tested first so that a folder without a campaign gets a message of its own, not one about an
  // unreadable record.
  if (!std::filesystem::exists(record_path)) {
    throw FileError(folder.string() + " holds no campaign (no campaign.json).");
  }
  const nlohmann::json record = read_json_file(record_path);
  CampaignStatus status;
  status.folder = folder;
  status.batches = record_number(record, "batches", record_path);
  status.seed = record_number(record, "seed", record_path);
  // A count no memory could list is a damaged record, not a reason to run out of memory.
  if (status.batches > usable_memory_bytes()) {
    throw DamagedFile(record_path.string() + ": \"batches\" is " + std::to_string(status.batches) +
                      ", more batches than this machine's memory can list.");
  }

  const FolderListing listing = list_folder(folder, status.batches);
  status.writing = listing.writing;
  status.outside = listing.outside;
  const std::vector<SidecarSeen> seen = read_sidecars(folder, listing);
  for (const SidecarSeen& s : seen) {
    // Damage is tested first, since a damaged sidecar has no status to compare. Any status other
    // than the two named below counts as a failure.
    if (s.status.empty()) {
      status.damaged.push_back({s.index, s.reason});
    } else if (s.status == kStatusOk) {
      ++status.ok;
    } else if (s.status == kStatusShutdown) {
      ++status.shutdown;
    } else {
      ++status.failed;
      status.failures.push_back({s.index, s.reason});
    }
  }
  // Whatever has neither a whole nor a damaged sidecar: of 100 batches with 90 done and 2 damaged,
  // 8 are missing.
  status.missing = status.batches - status.done() - status.damaged.size();
  // The listing follows the directory's order, which is unspecified; sorting makes the output
  // repeatable and the text's first ten the lowest indices.
  const auto by_index = [](const StatusNote& a, const StatusNote& b) { return a.index < b.index; };
  std::sort(status.failures.begin(), status.failures.end(), by_index);
  std::sort(status.damaged.begin(), status.damaged.end(), by_index);
  add_rate(status, seen);
  status.missing_runs = missing_runs(status.batches, seen);
  return status;
}

// The head and the counts are always written; the lines after them appear only when they have
// something to tell.
std::string status_text(const CampaignStatus& s) {
  std::string text = s.folder.string() + ": " + std::to_string(s.done()) + " of " +
                     std::to_string(s.batches) + " batches done (" + percent(s.done(), s.batches) +
                     "), seed " + std::to_string(s.seed) + "\n";
  text += "  whole " + std::to_string(s.ok) + ", shut down by an interlock " +
          std::to_string(s.shutdown) + ", failed " + std::to_string(s.failed) + ", missing " +
          std::to_string(s.missing);
  if (!s.damaged.empty()) text += ", damaged " + std::to_string(s.damaged.size());
  text += "\n";
  if (s.writing > 0) {
    text += "  " + std::to_string(s.writing) +
            " files being written (or left by a run that was killed)\n";
  }
  if (s.outside > 0) {
    text += "  " + std::to_string(s.outside) +
            " batch files of indices beyond the campaign's count\n";
  }
  if (s.last_finished) {
    text += "  last batch finished " + utc_time(*s.last_finished);
    // Nested because there can be a last finish without a rate, as after a single batch.
    if (s.recent_rate) {
      char rate[64];
      std::snprintf(rate, sizeof rate, "; %.3g batches/s before it", *s.recent_rate);
      text += rate;
    }
    text += "\n";
  }
  if (!s.missing_runs.empty()) {
    text += "  missing: " + runs_text(s.missing_runs, kNamedInText) + "\n";
  }
  name_notes(text, "failed", s.failures);
  name_notes(text, "damaged", s.damaged);
  return text;
}

// A run of one index prints as a single number. The runs 0-0, 2-3 and 5-5 with `shown` 2 give "0,
// 2-3 and 1 more runs"; no runs give an empty string.
std::string runs_text(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs,
                      std::size_t shown) {
  std::string text;
  for (std::size_t i = 0; i < std::min(runs.size(), shown); ++i) {
    const auto [first, last] = runs[i];
    text += (i == 0 ? "" : ", ") + std::to_string(first);
    if (last != first) text += "-" + std::to_string(last);
  }
  if (runs.size() > shown) text += " and " + std::to_string(runs.size() - shown) + " more runs";
  return text;
}

// Every key is present whatever the state, so a reader need not test for it: a time or rate that
// is not known is null.
nlohmann::json status_json(const CampaignStatus& s) {
  nlohmann::json json;
  json["folder"] = s.folder.string();
  json["batches"] = s.batches;
  json["seed"] = s.seed;
  json["done"] = s.done();
  json["ok"] = s.ok;
  json["shutdown"] = s.shutdown;
  json["failed"] = s.failed;
  json["missing"] = s.missing;
  // Only the number here; the indices and reasons are under damaged_sidecars.
  json["damaged"] = s.damaged.size();
  json["writing"] = s.writing;
  json["outside"] = s.outside;
  json["last_finished"] = s.last_finished ? nlohmann::json(utc_time(*s.last_finished)) : nullptr;
  json["recent_rate"] = s.recent_rate ? nlohmann::json(*s.recent_rate) : nullptr;
  // Each pair becomes a two-element array, both ends inclusive: [[0,0],[2,3]]. Unlike the text,
  // this holds all the runs.
  json["missing_runs"] = s.missing_runs;
  json["failures"] = notes_json(s.failures);
  json["damaged_sidecars"] = notes_json(s.damaged);
  return json;
}

}  // namespace kelvora::campaign
