#include "campaign/columns.h"

namespace kelvora::campaign {

namespace {

// The column of `name` among the columns [first, last), or nothing.
std::optional<std::size_t> column_among(std::string_view name, std::size_t first,
                                        std::size_t last) {
  for (std::size_t c = first; c < last; ++c) {
    if (kColumns[c].name == name) return c;
  }
  return std::nullopt;
}

std::string names_among(std::size_t first, std::size_t last) {
  std::string names;
  for (std::size_t c = first; c < last; ++c) {
    names += (names.empty() ? "" : ", ") + std::string(kColumns[c].name);
  }
  return names;
}

}  // namespace

std::optional<std::size_t> result_column(std::string_view name) {
  return column_among(name, kTimeColumn, kFaultColumn);
}

std::string result_column_names() {
  return names_among(kTimeColumn, kFaultColumn);
}

std::optional<std::size_t> measured_column(std::string_view name) {
  return column_among(name, kTimeColumn + 1, kFaultColumn);
}

std::string measured_column_names() {
  return names_among(kTimeColumn + 1, kFaultColumn);
}

TrueColumn true_column(std::size_t column) {
  const Column& measured = kColumns.at(column);
  return {std::string(measured.name) + std::string(kTrueSuffix), measured.unit};
}

std::optional<std::size_t> true_column_of(std::string_view name) {
  if (!name.ends_with(kTrueSuffix)) return std::nullopt;
  return measured_column(name.substr(0, name.size() - kTrueSuffix.size()));
}

std::optional<std::size_t> base_column(std::string_view name) {
  if (const std::optional<std::size_t> c = column_among(name, kTimeColumn, kBatchColumns)) return c;
  return true_column_of(name);
}

std::vector<std::string> true_column_names(const std::vector<std::size_t>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (std::size_t c : columns) names.push_back(true_column(c).name);
  return names;
}

std::vector<std::string> extra_column_names(const std::vector<std::size_t>& truth,
                                            bool second_fault) {
  std::vector<std::string> names;
  if (second_fault) names.emplace_back(kSecondFaultColumn);
  for (std::size_t c : truth) names.push_back(true_column(c).name);
  return names;
}

std::vector<std::string> table_column_names(const std::vector<std::size_t>& truth,
                                            bool second_fault) {
  std::vector<std::string> names;
  for (const Column& column : kColumns) names.emplace_back(column.name);
  for (std::string& name : extra_column_names(truth, second_fault)) names.push_back(std::move(name));
  return names;
}

}  // namespace kelvora::campaign
