#include "campaign/faults_batch.h"

#include "runtime/range.h"

namespace kelvora::campaign {
namespace {

// Console entry-form fault types that change their series.
constexpr double kStepFaultType = 1;
constexpr double kRampFaultType = 0;

// The columns of a finished result, column by column.
std::vector<std::vector<double>> result_columns(const BatchResult& result) {
  std::vector<std::vector<double>> columns(kelvora::kResultColumns);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto first = result.data.begin() + static_cast<std::ptrdiff_t>(c * result.rows);
    columns[c].assign(first, first + static_cast<std::ptrdiff_t>(result.rows));
  }
  return columns;
}

}  // namespace

std::optional<FaultSetting> entry_form_fault(const BatchConfig& batch) {
  const Fault& f = batch.fault;
  if (f.f1 != 1 || (f.ftype != kStepFaultType && f.ftype != kRampFaultType)) return std::nullopt;
  const bool step = f.ftype == kStepFaultType;
  return FaultSetting{step ? FaultKind::kInputStep : FaultKind::kInputRamp,
                      std::string(kInputSeriesNames[static_cast<std::size_t>(f.varno) - 1]),
                      f.start, f.end, step ? f.mag_step : f.mag_ramp};
}

FaultyBatch::FaultyBatch(const BatchConfig& batch, const ModelParameters& parameters,
                         std::vector<FaultSetting> faults, BatchStreams& streams)
    : batch_(batch),
      labelled_(faults),
      effects_(std::move(faults), batch.step2, whole_steps(batch.tt, batch.step2), streams.faults,
               parameters),
      stepper_(batch_, streams.process, &effects_) {
  if (const std::optional<FaultSetting> entry = entry_form_fault(batch_))
    labelled_.push_back(*entry);
}

std::vector<std::vector<double>> FaultyBatch::columns(const MeasurementSettings& measurements,
                                                      const std::vector<std::size_t>& truth_columns,
                                                      BatchStreams& streams) const {
  const BatchResult result = stepper_.result();
  const std::size_t N = result.rows;
  const MeasurementNoiseDraws no_noise{std::vector<double>(N, 0.0), std::vector<double>(N, 0.0)};
  const std::vector<std::vector<double>> truth =
      result_columns(batch_result(stepper_.records(), no_noise, N, result.solver));
  std::vector<std::vector<double>> columns = measurements.noise ? result_columns(result) : truth;
  apply_measurements(columns, measurements, streams.measurements);
  effects_.apply_to_record(columns);
  columns.push_back(fault_labels(labelled_, batch_.step2, N));
  for (std::size_t c : truth_columns) columns.push_back(truth[c]);
  return columns;
}

nlohmann::json FaultyBatch::faults_json() const {
  nlohmann::json json = nlohmann::json::array();
  for (const FaultSetting& fault : labelled_) json.push_back(fault_json(fault, batch_.tt));
  return json;
}

}  // namespace kelvora::campaign
