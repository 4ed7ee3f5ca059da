#pragma once
// The batch table: its columns with their units, and the samples of one batch.
//
// Every batch file, pack, campaign record, Python table and dashboard names its columns from
// here: the 18 columns of the console program's result matrix, the `fault` label, then
// `<name>_true` for the result columns whose true values a scenario keeps.
//
// Example:
//   const std::size_t biomass = *result_column("biomass");  // 7
//   kColumns[biomass].unit;                                  // "g/L"
//   true_column(kPhColumn).name;                             // "ph_true"
//   table_column_names({kPhColumn});  // the 19 names, then "ph_true"
//   table(row, biomass);              // the biomass of a BatchTable's row, g/L

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/batch_stepper.h"  // ResultColumn: where each result column stands

namespace kelvora::campaign {

inline constexpr std::size_t kBatchColumns = 19;

// Name and unit of every column of a batch table, in order.
struct Column {
  std::string_view name;
  std::string_view unit;
};
inline constexpr std::array<Column, kBatchColumns> kColumns = {{
    {"time", "h"},
    {"aeration", "L/h"},
    {"agitator_power", "W"},
    {"feed_rate", "L/h"},
    {"feed_temperature", "K"},
    {"substrate", "g/L"},
    {"dissolved_oxygen", "% of initial"},
    {"biomass", "g/L"},
    {"penicillin", "g/L"},
    {"volume", "L"},
    {"co2", "mmole/L"},
    {"ph", "pH"},
    {"temperature", "K"},
    {"heat", "kcal"},
    {"acid_flow", "L/h"},
    {"base_flow", "L/h"},
    {"cold_water_flow", "L/h"},
    {"hot_water_flow", "L/h"},
    {"fault", "label"},
}};
// The label column, after the result columns: the catalogue id of the fault active in each
// sample, else 0 (campaign/faults.h).
inline constexpr std::size_t kFaultColumn = kBatchColumns - 1;

// The index of a result column (the 18 before `fault`), or nothing; the names of the result
// columns, comma-separated, for messages.
std::optional<std::size_t> result_column(std::string_view name);
std::string result_column_names();
// The same for the measured columns: every result column but `time`.
std::optional<std::size_t> measured_column(std::string_view name);
std::string measured_column_names();

// The column after the 19 that keeps the true values of result column `column`, with the
// column's unit: `<name>_true`.
inline constexpr std::string_view kTrueSuffix = "_true";
struct TrueColumn {
  std::string name;
  std::string_view unit;
};
TrueColumn true_column(std::size_t column);
// The result column whose true values the column called `name` keeps, if it is one.
std::optional<std::size_t> true_column_of(std::string_view name);
// The column of the 19 whose values, or whose true values, the column called `name` holds:
// the column that gives it its unit.
std::optional<std::size_t> base_column(std::string_view name);
// The names of the true columns of `columns` (result column indices), in that order.
std::vector<std::string> true_column_names(const std::vector<std::size_t>& columns);
// The label of the second fault acting on a sample (0 when fewer act), the first column
// after the 19 of a campaign whose faults may overlap (campaign/faults.h).
inline constexpr std::string_view kSecondFaultColumn = "fault2";
// The names of the columns after the 19: `fault2` when `second_fault`, then the true
// columns of `truth`.
std::vector<std::string> extra_column_names(const std::vector<std::size_t>& truth,
                                            bool second_fault = false);
// Every column name of a batch table that keeps the true values of `truth`: the 19, then
// the extra ones.
std::vector<std::string> table_column_names(const std::vector<std::size_t>& truth,
                                            bool second_fault = false);

// Samples of one batch: `rows` rows by the 19 columns and any extra ones, column-major.
struct BatchTable {
  std::size_t rows = 0;
  std::vector<double> data;
  // Names of the columns after the 19: `fault2` when two faults may act at once, then
  // `<name>_true`, the true values of the columns measurement changes, when the output asks
  // for them.
  std::vector<std::string> extra_columns{};

  std::size_t columns() const { return kBatchColumns + extra_columns.size(); }
  double operator()(std::size_t row, std::size_t col) const { return data[col * rows + row]; }
};

}  // namespace kelvora::campaign
