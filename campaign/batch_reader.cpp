#include "campaign/batch_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "campaign/batch_file.h"
#include "runtime/message_text.h"
#include "sim/interval_limit.h"

namespace kelvora::campaign {
namespace {

constexpr char kSeparator = '\t';
constexpr std::string_view kRecordName = "campaign.json";
constexpr std::string_view kTableExtension = ".tsv";
constexpr std::string_view kSidecarExtension = ".json";

[[noreturn]] void damaged(const std::filesystem::path& path, std::size_t line,
                          const std::string& what) {
  const std::string where = line == 0 ? path.string() : path.string() + ":" + std::to_string(line);
  throw DamagedFile(where + ": " + what);
}

std::string joined(const std::vector<std::string>& names) {
  std::string line;
  for (const std::string& name : names) line += (line.empty() ? "" : "\t") + name;
  return line;
}

std::vector<std::string> split_header(std::string_view line) {
  std::vector<std::string> names;
  for (;;) {
    const std::size_t tab = line.find(kSeparator);
    names.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return names;
    line.remove_prefix(tab + 1);
  }
}

// Whether `names` are the 19 column names, then possibly `fault2`, then `_true` columns of
// measured ones.
bool standalone_header(const std::vector<std::string>& names) {
  const std::vector<std::string> standard = table_column_names({});
  if (names.size() < standard.size() || !std::equal(standard.begin(), standard.end(), names.begin())) {
    return false;
  }
  auto extra = names.begin() + static_cast<std::ptrdiff_t>(standard.size());
  if (extra != names.end() && *extra == kSecondFaultColumn) ++extra;
  return std::all_of(extra, names.end(),
                     [](const std::string& name) { return true_column_of(name).has_value(); });
}

// One number as the results file writes it; nothing else is a number here.
double parse_number(std::string_view field, const std::filesystem::path& path, std::size_t line) {
  if (field == "Inf") return std::numeric_limits<double>::infinity();
  if (field == "-Inf") return -std::numeric_limits<double>::infinity();
  if (field == "NaN") return std::numeric_limits<double>::quiet_NaN();
  double x = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), x);
  if (field.empty() || error != std::errc() || end != field.data() + field.size()) {
    damaged(path, line, quote_value(field) + " is not a number.");
  }
  return x;
}

// The rows of a batch file after its header line, which ends at `body`.
BatchTable read_rows(const std::filesystem::path& path, const std::string& text, std::size_t body,
                     std::vector<std::string> names) {
  const std::size_t width = names.size();
  if (width < kBatchColumns) damaged(path, 1, "the header has too few columns.");
  std::vector<std::vector<double>> columns(width);
  std::size_t line = 1;
  for (std::size_t at = body; at < text.size();) {
    ++line;
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) damaged(path, line, "the last line is cut short.");
    std::string_view row(text.data() + at, end - at);
    std::size_t c = 0;
    for (; c < width && !row.empty(); ++c) {
      const std::size_t tab = row.find(kSeparator);
      columns[c].push_back(parse_number(row.substr(0, tab), path, line));
      row = tab == std::string_view::npos ? std::string_view() : row.substr(tab + 1);
    }
    if (c != width || !row.empty()) {
      const std::size_t cells = c + (row.empty() ? 0 : 1 + std::count(row.begin(), row.end(), kSeparator));
      damaged(path, line,
              "expected " + std::to_string(width) + " tab-separated numbers, found " +
                  std::to_string(cells) + ".");
    }
    at = end + 1;
  }
  names.erase(names.begin(), names.begin() + kBatchColumns);
  BatchTable table{columns[0].size(), {}, std::move(names)};
  table.data.reserve(table.rows * width);
  for (const auto& column : columns) table.data.insert(table.data.end(), column.begin(), column.end());
  return table;
}

// The first line of `text` (its header), refusing a file without one.
std::string_view header_of(const std::filesystem::path& path, const std::string& text) {
  const std::size_t end = text.find('\n');
  if (end == std::string::npos) damaged(path, 1, "no complete header line.");
  return std::string_view(text.data(), end);
}

std::uint64_t whole_number(const nlohmann::json& facts, const char* key,
                           const std::filesystem::path& path) {
  if (!facts.contains(key) || !facts[key].is_number_unsigned()) {
    damaged(path, 0, std::string("\"") + key + "\" is missing or not a whole number.");
  }
  return facts[key].get<std::uint64_t>();
}

[[noreturn]] void refuse_missing_table(const std::filesystem::path& table, const BatchFacts& batch) {
  damaged(table, 0, "missing, while its sidecar says the batch ended " +
                        quote_value(batch.status) + " with " + std::to_string(batch.rows) +
                        " rows.");
}

}  // namespace

std::string quote_value(std::string_view value) {
  return "\"" + cut_text(value) + "\"";
}

void require_regular_file(const std::filesystem::path& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    throw FileError("Could not open " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode)) damaged(path, 0, "not a regular file.");
}

bool status_has_table(std::string_view status) {
  return status == kStatusOk || status == kStatusShutdown;
}

BatchTable read_batch_file(const std::filesystem::path& path) {
  require_regular_file(path);
  const std::string text = read_file(path);
  const std::string_view header = header_of(path, text);
  std::vector<std::string> names = split_header(header);
  if (!standalone_header(names)) {
    damaged(path, 1, "the first line is not the batch file's column names.");
  }
  return read_rows(path, text, header.size() + 1, std::move(names));
}

BatchTable read_batch_file(const std::filesystem::path& path,
                           const std::vector<std::string>& columns, std::uint64_t rows) {
  require_regular_file(path);
  const std::string text = read_file(path);
  const std::string_view header = header_of(path, text);
  if (header != joined(columns)) {
    damaged(path, 1, "the column names are not the campaign's (campaign.json lists " +
                         std::to_string(columns.size()) + ").");
  }
  BatchTable table = read_rows(path, text, header.size() + 1, columns);
  if (table.rows != rows) {
    damaged(path, 0,
            "holds " + std::to_string(table.rows) + " rows where its sidecar says " +
                std::to_string(rows) + ": the file is cut short or was changed.");
  }
  return table;
}

nlohmann::json read_json_file(const std::filesystem::path& path) {
  require_regular_file(path);
  return parse_json_text(read_file(path), path);
}

nlohmann::json parse_json_text(const std::string& text, const std::filesystem::path& path) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    const std::size_t line =
        1 + std::count(text.begin(),
                       text.begin() + static_cast<std::ptrdiff_t>(std::min(e.byte, text.size())), '\n');
    damaged(path, line, "not valid JSON.");
  }
}

BatchFacts read_sidecar(const std::filesystem::path& path, std::uint64_t index) {
  return sidecar_facts(read_json_file(path), path, index);
}

BatchFacts sidecar_facts(const nlohmann::json& facts, const std::filesystem::path& path,
                         std::uint64_t index) {
  if (!facts.is_object()) damaged(path, 0, "not a batch's sidecar (no JSON object).");
  BatchFacts batch;
  batch.index = whole_number(facts, "index", path);
  if (batch.index != index) {
    damaged(path, 0, "its index is " + std::to_string(batch.index) + ", its name says " +
                         std::to_string(index) + ".");
  }
  if (!facts.contains("status") || !facts["status"].is_string()) {
    damaged(path, 0, "\"status\" is missing or not text.");
  }
  batch.status = facts["status"].get<std::string>();
  if (!status_has_table(batch.status) && batch.status != kStatusFailed) {
    damaged(path, 0, "status " + quote_value(batch.status) + " is none a batch ends with.");
  }
  batch.rows = whole_number(facts, "rows", path);
  if (facts.contains("seed")) batch.seed = whole_number(facts, "seed", path);
  if (facts.contains("reason") && facts["reason"].is_string()) {
    batch.reason = facts["reason"].get<std::string>();
  }
  if (facts.contains("faults") && facts["faults"].is_array()) batch.faults = facts["faults"];
  if (facts.contains("variation") && facts["variation"].is_object()) {
    batch.variation = facts["variation"];
  }
  return batch;
}

std::vector<std::string> record_columns(const nlohmann::json& record,
                                        const std::filesystem::path& path) {
  std::vector<std::string> names;
  if (record.is_object() && record.contains("columns") && record["columns"].is_array()) {
    for (const nlohmann::json& column : record["columns"]) {
      if (!column.is_object() || !column.contains("name") || !column["name"].is_string()) break;
      names.push_back(column["name"].get<std::string>());
    }
    if (names.size() == record["columns"].size() && names.size() >= kBatchColumns) return names;
  }
  damaged(path, 0, "not a campaign record (no list of columns).");
}

void require_memory_for_samples(const std::filesystem::path& source, std::uint64_t rows,
                                std::uint64_t columns) {
  const std::uint64_t memory = usable_memory_bytes();
  const std::uint64_t most_rows = memory / sizeof(double) / std::max<std::uint64_t>(columns, 1);
  if (rows <= most_rows) return;
  char gigabytes[64];
  std::snprintf(gigabytes, sizeof gigabytes, "%.1f GB where this machine's memory holds %.1f GB",
                static_cast<double>(rows) * static_cast<double>(columns) * sizeof(double) / 1e9,
                static_cast<double>(memory) / 1e9);
  throw TooLargeToHold(source.string() + ": " + std::to_string(rows) + " rows of " +
                  std::to_string(columns) + " numbers would take " + gigabytes +
                  "; nothing was read.");
}

bool is_campaign_temporary(const std::string& name) {
  return name.ends_with(".part") &&
         (name.starts_with(".batch-") || name.starts_with("." + std::string(kRecordName) + "."));
}

std::filesystem::path CampaignFolder::table_path(std::uint64_t index) const {
  return folder / batch_file_name(index, kTableExtension);
}

std::uint64_t CampaignFolder::rows_with_tables() const {
  std::uint64_t rows = 0;
  for (const BatchFacts& batch : batches) rows += batch.has_table() ? batch.rows : 0;
  return rows;
}


CampaignFolder read_campaign_folder(const std::filesystem::path& folder) {
  CampaignFolder campaign;
  campaign.folder = folder;
  const std::filesystem::path record_path = folder / kRecordName;
  if (!std::filesystem::exists(record_path)) {
    throw FileError(folder.string() + " holds no campaign (no campaign.json).");
  }
  campaign.record = read_json_file(record_path);
  campaign.columns = record_columns(campaign.record, record_path);
  const std::uint64_t count = whole_number(campaign.record, "batches", record_path);

  // A count no memory could list is a damaged record, not a reason to run out of memory.
  if (count > usable_memory_bytes() / (2 * sizeof(BatchFacts))) {
    damaged(record_path, 0, "\"batches\" is " + std::to_string(count) +
                                ", more batches than this machine's memory can list.");
  }
  std::vector<bool> has_table;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::uint64_t> table = batch_index(name, kTableExtension);
    const std::optional<std::uint64_t> sidecar = batch_index(name, kSidecarExtension);
    const std::optional<std::uint64_t> index = table ? table : sidecar;
    if (!index) continue;
    if (*index >= count) {
      campaign.outside.push_back(name);
      continue;
    }
    names.push_back(name);
  }
  campaign.batches.resize(count);
  has_table.assign(count, false);
  for (std::uint64_t k = 0; k < count; ++k) campaign.batches[k].index = k;
  for (const std::string& name : names) {
    if (const auto k = batch_index(name, kTableExtension)) {
      has_table[*k] = true;
    } else if (const auto k = batch_index(name, kSidecarExtension)) {
      campaign.batches[*k] = read_sidecar(folder / name, *k);
    }
  }
  std::sort(campaign.outside.begin(), campaign.outside.end());
  for (std::uint64_t k = 0; k < count; ++k) {
    const BatchFacts& batch = campaign.batches[k];
    if (batch.has_table() && !has_table[k]) refuse_missing_table(campaign.table_path(k), batch);
    if (batch.status == kStatusMissing && has_table[k]) campaign.tables_without_sidecar.push_back(k);
  }
  return campaign;
}

BatchFacts read_batch_back(const std::filesystem::path& folder,
                           const std::vector<std::string>& columns, std::uint64_t index) {
  const BatchFacts batch = read_sidecar(folder / batch_file_name(index, kSidecarExtension), index);
  if (!batch.has_table()) return batch;
  const std::filesystem::path table = folder / batch_file_name(index, kTableExtension);
  if (!std::filesystem::exists(std::filesystem::symlink_status(table))) {
    refuse_missing_table(table, batch);
  }
  read_batch_file(table, columns, batch.rows);
  return batch;
}

BatchTable read_table(const CampaignFolder& campaign, const BatchFacts& batch) {
  return read_batch_file(campaign.table_path(batch.index), campaign.columns, batch.rows);
}

}  // namespace kelvora::campaign
