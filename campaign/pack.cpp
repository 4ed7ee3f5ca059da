#include "campaign/pack.h"

#include <H5Cpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "campaign/batch_file.h"
#include "campaign/batch_reader.h"

namespace kelvora::campaign {
namespace {

constexpr hsize_t kChunkRows = 4096;      // 640 KiB chunks of 20 doubles a row
constexpr hsize_t kChunkBatches = 1024;   // records of /batches per chunk
constexpr unsigned kDeflateLevel = 4;     // a good ratio on smooth series, fast
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// One record of /batches as it is laid out in memory for HDF5.
struct BatchRecord {
  std::uint64_t index;
  std::uint64_t seed;
  const char* status;
  const char* reason;
  std::uint64_t rows;
  std::uint64_t first_row;
  std::int32_t fault_id;
  const char* fault_kind;
  const char* fault_target;
  double fault_start;
  double fault_end;
  double fault_magnitude;
  const char* faults;
  const char* variation;
  double detectability;
  std::uint8_t detectable;
};

// The texts a record points to, kept alive until /batches is written.
struct BatchTexts {
  std::string status, reason, fault_kind, fault_target, faults, variation;
};

H5::StrType text_type() {
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  type.setCset(H5T_CSET_UTF8);
  return type;
}

H5::CompType record_type(bool detectability) {
  const std::size_t size =
      detectability ? sizeof(BatchRecord) : offsetof(BatchRecord, detectability);
  H5::CompType type(size);
  const H5::StrType text = text_type();
  type.insertMember("index", HOFFSET(BatchRecord, index), H5::PredType::NATIVE_UINT64);
  type.insertMember("seed", HOFFSET(BatchRecord, seed), H5::PredType::NATIVE_UINT64);
  type.insertMember("status", HOFFSET(BatchRecord, status), text);
  type.insertMember("reason", HOFFSET(BatchRecord, reason), text);
  type.insertMember("rows", HOFFSET(BatchRecord, rows), H5::PredType::NATIVE_UINT64);
  type.insertMember("first_row", HOFFSET(BatchRecord, first_row), H5::PredType::NATIVE_UINT64);
  type.insertMember("fault_id", HOFFSET(BatchRecord, fault_id), H5::PredType::NATIVE_INT32);
  type.insertMember("fault_kind", HOFFSET(BatchRecord, fault_kind), text);
  type.insertMember("fault_target", HOFFSET(BatchRecord, fault_target), text);
  type.insertMember("fault_start", HOFFSET(BatchRecord, fault_start), H5::PredType::NATIVE_DOUBLE);
  type.insertMember("fault_end", HOFFSET(BatchRecord, fault_end), H5::PredType::NATIVE_DOUBLE);
  type.insertMember("fault_magnitude", HOFFSET(BatchRecord, fault_magnitude),
                    H5::PredType::NATIVE_DOUBLE);
  type.insertMember("faults", HOFFSET(BatchRecord, faults), text);
  type.insertMember("variation", HOFFSET(BatchRecord, variation), text);
  if (detectability) {
    type.insertMember("detectability", HOFFSET(BatchRecord, detectability),
                      H5::PredType::NATIVE_DOUBLE);
    type.insertMember("detectable", HOFFSET(BatchRecord, detectable), H5::PredType::NATIVE_UINT8);
  }
  return type;
}

void text_attribute(H5::H5Object& object, const char* name, const std::string& value) {
  object.createAttribute(name, text_type(), H5::DataSpace(H5S_SCALAR)).write(text_type(), value);
}

void uint_attribute(H5::H5Object& object, const char* name, std::uint64_t value) {
  object.createAttribute(name, H5::PredType::NATIVE_UINT64, H5::DataSpace(H5S_SCALAR))
      .write(H5::PredType::NATIVE_UINT64, &value);
}

void text_array_attribute(H5::H5Object& object, const char* name,
                          const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  for (const std::string& v : values) pointers.push_back(v.c_str());
  const hsize_t n = pointers.size();
  object.createAttribute(name, text_type(), H5::DataSpace(1, &n))
      .write(text_type(), pointers.data());
}

// Chunked and compressed, without modification times (the same data give the same bytes).
H5::DSetCreatPropList compressed_chunks(int rank, const hsize_t* chunk) {
  H5::DSetCreatPropList properties;
  properties.setChunk(rank, chunk);
  properties.setShuffle();
  properties.setDeflate(kDeflateLevel);
  H5Pset_obj_track_times(properties.getId(), false);
  return properties;
}

double number_or_none(const nlohmann::json& value) {
  return value.is_number() ? value.get<double>() : kNone;
}

std::string text_or_empty(const nlohmann::json& fault, const char* key) {
  return fault.contains(key) && fault[key].is_string() ? fault[key].get<std::string>() : "";
}

}  // namespace

std::string batch_status(const BatchRun& run) {
  return std::string(run.status());
}

PackedBatch packed_batch(const BatchRun& run) {
  PackedBatch batch;
  batch.index = run.index;
  batch.seed = run.seed.value_or(0);
  batch.status = batch_status(run);
  batch.reason = run.status_reason();
  batch.faults = run.faults;
  batch.variation = run.variation;
  return batch;
}

struct PackWriter::File {
  std::filesystem::path output;
  std::filesystem::path temporary;
  Replace replace;
  bool detectability;
  std::optional<H5::H5File> h5;
  H5::DataSet samples;
  hsize_t width;  // `batch`, then the batch columns
  std::uint64_t rows = 0;
  std::vector<BatchRecord> records;
  std::vector<std::unique_ptr<BatchTexts>> texts;
  PackSummary summary;
  bool finished = false;
  bool in_place = false;  // the caller's file: neither renamed nor removed here

  void remove_temporary() {
    if (h5) {
      try {
        h5->close();
      } catch (const H5::Exception&) {
      }
      h5.reset();
    }
    if (in_place) return;
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
};

namespace {

[[noreturn]] void fail(const std::filesystem::path& output, const H5::Exception& e) {
  throw FileError("Could not write " + output.string() + ": " + e.getDetailMsg());
}

}  // namespace

PackWriter::PackWriter(const std::filesystem::path& output, const PackHeader& header,
                       Replace replace)
    : file_(std::make_unique<File>()) {
  if (replace == Replace::kNever && std::filesystem::exists(output)) {
    throw FileExists(output.string() + " already exists; it was left as it is.");
  }
  file_->output = output;
  file_->replace = replace;
  file_->temporary = temporary_name(output);
  start(header, H5F_ACC_EXCL);
}

PackWriter::PackWriter(InPlace, const std::filesystem::path& file, const PackHeader& header)
    : file_(std::make_unique<File>()) {
  file_->output = file;
  file_->temporary = file;
  file_->in_place = true;
  start(header, H5F_ACC_TRUNC);
}

void PackWriter::start(const PackHeader& header, unsigned open_flags) {
  File& f = *file_;
  const std::filesystem::path& output = f.output;
  f.detectability = header.detectability;
  f.width = header.columns.size() + 1;
  if (header.units.size() != header.columns.size()) {
    throw std::invalid_argument("a pack needs one unit per column");
  }
  try {
    H5::Exception::dontPrint();
    f.h5.emplace(f.temporary.string(), open_flags);
    text_attribute(*f.h5, "version", header.version);
    uint_attribute(*f.h5, "campaign_seed", header.campaign_seed);
    text_attribute(*f.h5, "configuration", header.configuration.dump());
    for (const auto& [name, value] : header.attributes.items()) {
      if (value.is_string()) {
        text_attribute(*f.h5, name.c_str(), value.get<std::string>());
      } else if (value.is_number_unsigned()) {
        uint_attribute(*f.h5, name.c_str(), value.get<std::uint64_t>());
      } else {
        throw std::invalid_argument("pack attribute " + name +
                                    " is neither a string nor a whole number");
      }
    }
    const hsize_t dims[2] = {0, f.width};
    const hsize_t max_dims[2] = {H5S_UNLIMITED, f.width};
    const hsize_t chunk[2] = {kChunkRows, f.width};
    f.samples = f.h5->createDataSet("samples", H5::PredType::NATIVE_DOUBLE,
                                    H5::DataSpace(2, dims, max_dims), compressed_chunks(2, chunk));
    std::vector<std::string> names = {"batch"}, units = {"index"};
    names.insert(names.end(), header.columns.begin(), header.columns.end());
    units.insert(units.end(), header.units.begin(), header.units.end());
    text_array_attribute(f.samples, "columns", names);
    text_array_attribute(f.samples, "units", units);
  } catch (const H5::Exception& e) {
    f.remove_temporary();
    fail(output, e);
  } catch (...) {
    f.remove_temporary();
    throw;
  }
}

PackWriter::~PackWriter() {
  if (file_ && !file_->finished) file_->remove_temporary();
}

void PackWriter::add(const PackedBatch& batch, std::span<const double> rows_by_columns) {
  File& f = *file_;
  const std::size_t columns = f.width - 1;
  if (columns == 0 || rows_by_columns.size() % columns != 0) {
    throw FileError("batch " + std::to_string(batch.index) + " has " +
                    std::to_string(rows_by_columns.size()) + " values, not whole rows of " +
                    std::to_string(columns) + " columns.");
  }
  const std::uint64_t rows = rows_by_columns.size() / columns;
  const std::uint64_t first = f.rows;
  if (rows > 0) {
    std::vector<double> block(rows * f.width);
    for (std::uint64_t r = 0; r < rows; ++r) {
      block[r * f.width] = static_cast<double>(batch.index);
      for (std::size_t c = 0; c < columns; ++c) {
        block[r * f.width + c + 1] = rows_by_columns[r * columns + c];
      }
    }
    try {
      f.rows += rows;
      const hsize_t size[2] = {f.rows, f.width};
      f.samples.extend(size);
      H5::DataSpace file_space = f.samples.getSpace();
      const hsize_t offset[2] = {first, 0};
      const hsize_t count[2] = {rows, f.width};
      file_space.selectHyperslab(H5S_SELECT_SET, count, offset);
      f.samples.write(block.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace(2, count),
                      file_space);
    } catch (const H5::Exception& e) {
      fail(f.output, e);
    }
  }

  auto texts = std::make_unique<BatchTexts>();
  const nlohmann::json first_fault =
      batch.faults.is_array() && !batch.faults.empty() ? batch.faults[0] : nlohmann::json::object();
  texts->status = batch.status;
  texts->reason = batch.reason;
  texts->fault_kind = text_or_empty(first_fault, "kind");
  texts->fault_target = text_or_empty(first_fault, "target");
  texts->faults = batch.faults.dump();
  texts->variation = batch.variation.dump();
  f.records.push_back({batch.index, batch.seed, texts->status.c_str(), texts->reason.c_str(), rows,
                       first, first_fault.value("id", std::int32_t{0}),
                       texts->fault_kind.c_str(), texts->fault_target.c_str(),
                       number_or_none(first_fault.value("start", nlohmann::json())),
                       number_or_none(first_fault.value("end", nlohmann::json())),
                       number_or_none(first_fault.value("magnitude", nlohmann::json())),
                       texts->faults.c_str(), texts->variation.c_str(),
                       batch.detectability.value_or(kNone),
                       static_cast<std::uint8_t>(batch.detectable ? 1 : 0)});
  f.texts.push_back(std::move(texts));
  ++f.summary.batches;
  if (batch.status == "ok") {
    ++f.summary.ok;
  } else if (batch.status == "shutdown") {
    ++f.summary.shutdown;
  } else if (batch.status == "missing") {
    ++f.summary.missing;
  } else {
    ++f.summary.failed;
  }
}

void PackWriter::add(const PackedBatch& batch, const BatchTable& table) {
  if (table.rows > 0 && table.columns() + 1 != file_->width) {
    throw FileError("batch " + std::to_string(batch.index) + " has " +
                    std::to_string(table.columns()) + " columns where the pack has " +
                    std::to_string(file_->width - 1) + ".");
  }
  std::vector<double> rows(table.rows * table.columns());
  for (std::size_t r = 0; r < table.rows; ++r) {
    for (std::size_t c = 0; c < table.columns(); ++c) rows[r * table.columns() + c] = table(r, c);
  }
  add(batch, rows);
}

PackSummary PackWriter::finish() {
  File& f = *file_;
  try {
    const H5::CompType type = record_type(f.detectability);
    const hsize_t n = f.records.size();
    const hsize_t chunk = std::max<hsize_t>(1, std::min(n, kChunkBatches));
    // Each record is laid out with the full struct's stride; without the detectability
    // fields the memory type is the smaller one, so the records are copied to that stride.
    std::vector<unsigned char> packed(n * type.getSize());
    for (hsize_t k = 0; k < n; ++k) {
      std::memcpy(&packed[k * type.getSize()], &f.records[k], type.getSize());
    }
    f.h5->createDataSet("batches", type, H5::DataSpace(1, &n), compressed_chunks(1, &chunk))
        .write(packed.data(), type);
    uint_attribute(*f.h5, "batch_count", f.summary.batches);
    f.h5->close();
    f.h5.reset();
    if (!f.in_place) {
      flush_to_disk(f.temporary);
      publish(f.temporary, f.output, f.replace);
    }
  } catch (const H5::Exception& e) {
    f.remove_temporary();
    fail(f.output, e);
  } catch (...) {
    f.remove_temporary();
    throw;
  }
  f.finished = true;
  f.summary.rows = f.rows;
  return f.summary;
}

namespace {

PackHeader campaign_header(const nlohmann::json& record) {
  PackHeader header;
  header.version = record.at("version").get<std::string>();
  header.campaign_seed = record.at("seed").get<std::uint64_t>();
  header.configuration = record.at("configuration");
  for (const nlohmann::json& column : record.at("columns")) {
    header.columns.push_back(column.at("name").get<std::string>());
    header.units.push_back(column.at("unit").get<std::string>());
  }
  return header;
}

// A batch's facts as the reader found them in its sidecar (a missing batch without one).
PackedBatch packed_facts(const BatchFacts& facts) {
  PackedBatch batch;
  batch.index = facts.index;
  batch.seed = facts.seed;
  batch.status = facts.status;
  batch.reason = facts.reason;
  batch.faults = facts.faults;
  batch.variation = facts.variation;
  return batch;
}

// Where the pack is built before it takes its name: beside a regular output (renamed over
// it when whole), or in the system's temporary folder for a device or a pipe, which is then
// written in place: HDF5 needs a file it can seek.
std::filesystem::path pack_beside(const std::filesystem::path& output) {
  if (takes_renamed_file(output)) return output;
  return std::filesystem::temp_directory_path() / output.filename();
}

// Refuses an output inside the campaign folder: it would take the place of a batch file or
// be taken for one.
void refuse_output_inside(const std::filesystem::path& folder, const std::filesystem::path& output) {
  std::error_code ec;
  const std::filesystem::path campaign = std::filesystem::canonical(folder, ec);
  if (ec) return;
  const std::filesystem::path written = std::filesystem::weakly_canonical(output, ec);
  if (ec) return;
  const auto [end, unused] = std::mismatch(campaign.begin(), campaign.end(), written.begin(),
                                           written.end());
  if (end != campaign.end()) return;
  throw FileError("The pack " + output.string() + " would be written inside the campaign folder " +
                  folder.string() + "; write it elsewhere. Nothing was written.");
}

}  // namespace

PackSummary pack(const std::filesystem::path& folder, const std::filesystem::path& output,
                 Replace replace, const std::atomic<bool>* stop) {
  refuse_output_inside(folder, output);
  // Every record and sidecar is read before anything is written: a damaged one is refused
  // with nothing left behind.
  const CampaignFolder campaign = read_campaign_folder(folder);
  if (replace == Replace::kNever && std::filesystem::exists(output)) {
    throw FileExists(output.string() + " already exists; it was left as it is.");
  }
  PackSummary summary = write_pack(output, replace, campaign_header(campaign.record),
                                   [&](PackWriter& writer) {
    for (const BatchFacts& batch : campaign.batches) {
      if (stop != nullptr && stop->load()) throw PackStopped("The pack was stopped.");
      // A batch shut down by an interlock keeps the rows it ran, up to the trip.
      if (batch.has_table()) {
        writer.add(packed_facts(batch), read_table(campaign, batch));
      } else {
        writer.add(packed_facts(batch), std::span<const double>());
      }
    }
  });
  summary.outside = campaign.outside.size();
  return summary;
}

PackSummary write_pack(const std::filesystem::path& output, Replace replace,
                       const PackHeader& header, const std::function<void(PackWriter&)>& fill) {
  // The temporaries an interrupted pack of the same output left are removed first.
  remove_stale_temporaries(pack_beside(output));
  const LockedTemporary temporary(pack_beside(output));
  PackSummary summary;
  {
    PackWriter writer(PackWriter::InPlace{}, temporary.path(), header);
    fill(writer);
    summary = writer.finish();
  }
  if (takes_renamed_file(output)) {
    flush_to_disk(temporary.path());
    publish(temporary.path(), output, replace);
  } else {
    copy_in_place(temporary.path(), output);
  }
  return summary;
}

}  // namespace kelvora::campaign
