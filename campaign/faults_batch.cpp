#include "campaign/faults_batch.h"

#include "campaign/faults_applied.h"
#include "runtime/range.h"

namespace kelvora::campaign {
namespace {

// Console entry-form fault types that change their series.
constexpr double kStepFaultType = 1;
constexpr double kRampFaultType = 0;

// The columns of a finished result, column by column.
std::vector<std::vector<double>> result_columns(const BatchResult& result) {
  std::vector<std::vector<double>> columns(kResultColumns.size());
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

FaultyBatch run_faulty_batch(const BatchConfig& batch, const ModelParameters& parameters,
                             std::vector<FaultSetting> faults,
                             const MeasurementSettings& measurements,
                             const std::vector<std::size_t>& truth_columns, BatchStreams& streams) {
  const std::size_t N = whole_steps(batch.tt, batch.step2);
  BatchFaults effects(faults, batch.step2, N, streams.faults, parameters);
  BatchStepper stepper(batch, streams.process, &effects);
  while (!stepper.finished()) stepper.step();

  FaultyBatch out;
  out.solver = stepper.solver_statistics();
  const MeasurementNoiseDraws no_noise{std::vector<double>(N, 0.0), std::vector<double>(N, 0.0)};
  const std::vector<std::vector<double>> truth =
      result_columns(batch_result(stepper.records(), no_noise, N, out.solver));
  out.columns = measurements.noise ? result_columns(stepper.result()) : truth;
  apply_measurements(out.columns, measurements, streams.measurements);
  effects.apply_to_record(out.columns);

  if (const std::optional<FaultSetting> entry = entry_form_fault(batch)) faults.push_back(*entry);
  out.columns.push_back(fault_labels(faults, batch.step2, N));
  for (std::size_t c : truth_columns) out.columns.push_back(truth[c]);
  for (const FaultSetting& fault : faults) out.faults.push_back(fault_json(fault, batch.tt));
  return out;
}

}  // namespace kelvora::campaign
