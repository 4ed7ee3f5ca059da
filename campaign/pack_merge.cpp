#include "campaign/pack_merge.h"

#include <H5Cpp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "campaign/batch_reader.h"
#include "campaign/campaign_status.h"

namespace kelvora::campaign {
namespace {

// Root attributes every campaign pack carries, read into the header's own fields; any other
// is carried over as one of the header's further attributes.
constexpr const char* kVersion = "version";
constexpr const char* kSeed = "campaign_seed";
constexpr const char* kConfiguration = "configuration";
constexpr const char* kBatchCount = "batch_count";  // written by the writer itself

// One record of /batches as read for the merge. Members are picked by name, so a pack with
// further members per batch (derived from these by the writer) reads the same.
struct RecordRead {
  std::uint64_t index;
  std::uint64_t seed;
  char* status;
  char* reason;
  std::uint64_t rows;
  std::uint64_t first_row;
  char* faults;
  char* variation;
  double detectability;
  std::uint8_t detectable;
};

// One input pack, open, with what the merge compares and copies.
struct InputPack {
  std::filesystem::path path;
  H5::H5File file;
  H5::DataSet samples;
  PackHeader header;
  std::string configuration_text;  // compared as written
  std::vector<PackedBatch> batches;
  std::vector<std::uint64_t> rows, first_rows;
};

[[noreturn]] void damaged(const std::filesystem::path& path, const std::string& what) {
  throw DamagedFile(path.string() + ": " + what);
}

H5::StrType text_type() {
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  type.setCset(H5T_CSET_UTF8);
  return type;
}

std::string text_attribute(const H5::Attribute& attribute) {
  std::string value;
  attribute.read(text_type(), value);
  return value;
}

std::vector<std::string> text_array_attribute(const H5::DataSet& data, const char* name) {
  const H5::Attribute attribute = data.openAttribute(name);
  const hssize_t n = attribute.getSpace().getSimpleExtentNpoints();
  std::vector<char*> pointers(static_cast<std::size_t>(std::max<hssize_t>(n, 0)), nullptr);
  if (n > 0) attribute.read(text_type(), pointers.data());
  std::vector<std::string> values;
  for (char* p : pointers) values.emplace_back(p != nullptr ? p : "");
  if (n > 0) {
    H5Dvlen_reclaim(text_type().getId(), attribute.getSpace().getId(), H5P_DEFAULT,
                    pointers.data());
  }
  return values;
}

std::uint64_t uint_attribute(const H5::Attribute& attribute) {
  std::uint64_t value = 0;
  attribute.read(H5::PredType::NATIVE_UINT64, &value);
  return value;
}

// The root's attributes: the header's own, then every other as a further attribute.
void read_root(InputPack& pack, std::uint64_t& batch_count) {
  const H5::H5File& file = pack.file;
  for (const char* name : {kVersion, kSeed, kConfiguration, kBatchCount}) {
    if (!file.attrExists(name)) damaged(pack.path, std::string("no attribute ") + name +
                                                       ": not the pack of a campaign.");
  }
  pack.header.version = text_attribute(file.openAttribute(kVersion));
  pack.header.campaign_seed = uint_attribute(file.openAttribute(kSeed));
  pack.configuration_text = text_attribute(file.openAttribute(kConfiguration));
  batch_count = uint_attribute(file.openAttribute(kBatchCount));
  try {
    pack.header.configuration = nlohmann::json::parse(pack.configuration_text);
  } catch (const nlohmann::json::exception&) {
    damaged(pack.path, "the configuration attribute is not JSON.");
  }
  for (int i = 0; i < file.getNumAttrs(); ++i) {
    const H5::Attribute attribute = file.openAttribute(static_cast<unsigned>(i));
    const std::string name = attribute.getName();
    if (name == kVersion || name == kSeed || name == kConfiguration || name == kBatchCount) continue;
    const H5T_class_t kind = attribute.getTypeClass();
    if (kind == H5T_STRING) {
      pack.header.attributes[name] = text_attribute(attribute);
    } else if (kind == H5T_INTEGER) {
      pack.header.attributes[name] = uint_attribute(attribute);
    } else {
      damaged(pack.path, "attribute " + name + " is neither text nor a whole number.");
    }
  }
}

void read_columns(InputPack& pack) {
  pack.samples = pack.file.openDataSet("samples");
  std::vector<std::string> columns = text_array_attribute(pack.samples, "columns");
  std::vector<std::string> units = text_array_attribute(pack.samples, "units");
  if (columns.size() < 2 || columns.size() != units.size() || columns[0] != "batch") {
    damaged(pack.path, "/samples does not name `batch` and the batch columns with their units.");
  }
  pack.header.columns.assign(columns.begin() + 1, columns.end());
  pack.header.units.assign(units.begin() + 1, units.end());
  const H5::DataSpace space = pack.samples.getSpace();
  hsize_t dims[2] = {0, 0};
  const bool table = space.getSimpleExtentNdims() == 2 && space.getSimpleExtentDims(dims) == 2;
  if (!table || dims[1] != columns.size()) {
    damaged(pack.path, "/samples is not a table of its named columns.");
  }
}

H5::CompType record_read_type(bool detectability) {
  H5::CompType type(sizeof(RecordRead));
  const H5::StrType text = text_type();
  type.insertMember("index", HOFFSET(RecordRead, index), H5::PredType::NATIVE_UINT64);
  type.insertMember("seed", HOFFSET(RecordRead, seed), H5::PredType::NATIVE_UINT64);
  type.insertMember("status", HOFFSET(RecordRead, status), text);
  type.insertMember("reason", HOFFSET(RecordRead, reason), text);
  type.insertMember("rows", HOFFSET(RecordRead, rows), H5::PredType::NATIVE_UINT64);
  type.insertMember("first_row", HOFFSET(RecordRead, first_row), H5::PredType::NATIVE_UINT64);
  type.insertMember("faults", HOFFSET(RecordRead, faults), text);
  type.insertMember("variation", HOFFSET(RecordRead, variation), text);
  if (detectability) {
    type.insertMember("detectability", HOFFSET(RecordRead, detectability),
                      H5::PredType::NATIVE_DOUBLE);
    type.insertMember("detectable", HOFFSET(RecordRead, detectable), H5::PredType::NATIVE_UINT8);
  }
  return type;
}

nlohmann::json json_text(const InputPack& pack, const char* text, std::uint64_t index) {
  try {
    return nlohmann::json::parse(text != nullptr ? text : "");
  } catch (const nlohmann::json::exception&) {
    damaged(pack.path, "/batches: batch " + std::to_string(index) + " holds text that is not JSON.");
  }
}

// The records of /batches, which must be one per index of the campaign, in order.
void read_records(InputPack& pack, std::uint64_t batch_count) {
  if (!pack.file.nameExists("batches")) damaged(pack.path, "no /batches: not the pack of a campaign.");
  const H5::DataSet data = pack.file.openDataSet("batches");
  const H5::CompType file_type = data.getCompType();
  pack.header.detectability = H5Tget_member_index(file_type.getId(), "detectability") >= 0;
  const H5::CompType type = record_read_type(pack.header.detectability);
  const H5::DataSpace space = data.getSpace();
  const hssize_t n = space.getSimpleExtentNpoints();
  if (n < 0 || static_cast<std::uint64_t>(n) != batch_count) {
    damaged(pack.path, "/batches holds " + std::to_string(n) + " records where batch_count says " +
                           std::to_string(batch_count) + ".");
  }
  require_memory_for_samples(pack.path, batch_count, sizeof(PackedBatch) / sizeof(double));
  std::vector<RecordRead> records(batch_count);
  if (n > 0) data.read(records.data(), type);
  for (std::uint64_t k = 0; k < batch_count; ++k) {
    const RecordRead& r = records[k];
    if (r.index != k) {
      damaged(pack.path, "/batches: record " + std::to_string(k) + " is of batch " +
                             std::to_string(r.index) + ": not the pack of a campaign folder.");
    }
    PackedBatch batch;
    batch.index = r.index;
    batch.seed = r.seed;
    batch.status = r.status != nullptr ? r.status : "";
    batch.reason = r.reason != nullptr ? r.reason : "";
    batch.faults = json_text(pack, r.faults, k);
    batch.variation = json_text(pack, r.variation, k);
    if (pack.header.detectability) {
      if (r.detectability == r.detectability) batch.detectability = r.detectability;
      batch.detectable = r.detectable != 0;
    }
    pack.batches.push_back(std::move(batch));
    pack.rows.push_back(r.rows);
    pack.first_rows.push_back(r.first_row);
  }
  if (n > 0) H5Dvlen_reclaim(type.getId(), space.getId(), H5P_DEFAULT, records.data());
}

std::unique_ptr<InputPack> open_pack(const std::filesystem::path& path, std::uint64_t& batch_count) {
  require_regular_file(path);
  auto pack = std::make_unique<InputPack>();
  pack->path = path;
  try {
    pack->file.openFile(path.string(), H5F_ACC_RDONLY);
    read_root(*pack, batch_count);
    read_columns(*pack);
    read_records(*pack, batch_count);
  } catch (const H5::Exception& e) {
    damaged(path, "not a pack that can be read (" + e.getDetailMsg() + ").");
  }
  return pack;
}

// Refuses `other` unless it is a pack of the same campaign as `first`.
void require_same_campaign(const InputPack& first, const InputPack& other) {
  const PackHeader& a = first.header;
  const PackHeader& b = other.header;
  std::string differences;
  const auto differ = [&](bool different, const char* what) {
    if (different) differences += (differences.empty() ? "" : ", ") + std::string(what);
  };
  differ(a.version != b.version, "program version");
  differ(a.campaign_seed != b.campaign_seed, "campaign seed");
  differ(first.configuration_text != other.configuration_text, "configuration");
  differ(first.batches.size() != other.batches.size(), "batch count");
  differ(a.columns != b.columns || a.units != b.units, "columns");
  differ(a.attributes != b.attributes || a.detectability != b.detectability, "attributes");
  if (differences.empty()) return;
  throw MergeRefused(other.path.string() + " is a pack of another campaign than " +
                     first.path.string() + " (their " + differences +
                     " differ); only the packs of one campaign's shards merge. Nothing was "
                     "written.");
}

// For each batch, the pack that holds it (none: missing from every pack).
std::vector<std::optional<std::size_t>> holders(
    const std::vector<std::unique_ptr<InputPack>>& packs) {
  const std::uint64_t count = packs.front()->batches.size();
  std::vector<std::optional<std::size_t>> holder(count);
  for (std::size_t p = 0; p < packs.size(); ++p) {
    for (std::uint64_t k = 0; k < count; ++k) {
      if (packs[p]->batches[k].status == kStatusMissing) continue;
      if (holder[k]) {
        throw MergeRefused("batch " + std::to_string(k) + " is in both " +
                           packs[*holder[k]]->path.string() + " and " + packs[p]->path.string() +
                           ": packs of overlapping shards (or one pack given twice) do not "
                           "merge. Nothing was written.");
      }
      holder[k] = p;
    }
  }
  return holder;
}

void require_complete(const std::vector<std::optional<std::size_t>>& holder) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::uint64_t missing = 0;
  for (std::uint64_t k = 0; k < holder.size(); ++k) {
    if (holder[k]) continue;
    ++missing;
    if (!runs.empty() && runs.back().second + 1 == k) {
      runs.back().second = k;
    } else {
      runs.emplace_back(k, k);
    }
  }
  if (missing == 0) return;
  constexpr std::size_t kRunsNamed = 10;
  throw MergeRefused(std::to_string(missing) + " of " + std::to_string(holder.size()) +
                     " batches are in none of the packs (" + runs_text(runs, kRunsNamed) +
                     "); pack the missing shards too, or add --allow-missing to merge what is "
                     "there. Nothing was written.");
}

// The rows of batch `k` of `pack`, without the `batch` column, row-major.
std::vector<double> batch_rows(InputPack& pack, std::uint64_t k) {
  const hsize_t width = pack.header.columns.size() + 1;
  const hsize_t rows = pack.rows[k];
  std::vector<double> block(rows * width);
  if (rows == 0) return {};
  try {
    H5::DataSpace file_space = pack.samples.getSpace();
    const hsize_t offset[2] = {pack.first_rows[k], 0};
    const hsize_t count[2] = {rows, width};
    file_space.selectHyperslab(H5S_SELECT_SET, count, offset);
    pack.samples.read(block.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, count),
                      file_space);
  } catch (const H5::Exception& e) {
    damaged(pack.path, "the rows of batch " + std::to_string(k) + " cannot be read (" +
                           e.getDetailMsg() + ").");
  }
  std::vector<double> values;
  values.reserve(rows * (width - 1));
  for (hsize_t r = 0; r < rows; ++r) {
    if (block[r * width] != static_cast<double>(k)) {
      damaged(pack.path, "/samples row " + std::to_string(pack.first_rows[k] + r) +
                             " is not of batch " + std::to_string(k) + " as /batches says.");
    }
    values.insert(values.end(), block.begin() + static_cast<std::ptrdiff_t>(r * width + 1),
                  block.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
  }
  return values;
}

}  // namespace

PackSummary merge_packs(const std::vector<std::filesystem::path>& inputs,
                        const std::filesystem::path& output, Replace replace, bool allow_missing,
                        const std::atomic<bool>* stop) {
  if (inputs.empty()) throw MergeRefused("No packs to merge.");
  H5::Exception::dontPrint();
  std::vector<std::unique_ptr<InputPack>> packs;
  for (const std::filesystem::path& path : inputs) {
    std::uint64_t batch_count = 0;
    packs.push_back(open_pack(path, batch_count));
    require_same_campaign(*packs.front(), *packs.back());
  }
  const std::vector<std::optional<std::size_t>> holder = holders(packs);
  if (!allow_missing) require_complete(holder);
  if (replace == Replace::kNever && std::filesystem::exists(output)) {
    throw FileExists(output.string() + " already exists; it was left as it is.");
  }
  return write_pack(output, replace, packs.front()->header, [&](PackWriter& writer) {
    for (std::uint64_t k = 0; k < holder.size(); ++k) {
      if (stop != nullptr && stop->load()) throw PackStopped("The merge was stopped.");
      InputPack& from = *packs[holder[k].value_or(0)];
      writer.add(from.batches[k], batch_rows(from, k));
    }
  });
}

}  // namespace kelvora::campaign
