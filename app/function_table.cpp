#include "app/function_table.h"

#include <array>

#include "app/bodies.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {

// The driver's declared input count: the earlier build has no feed-profile input.
constexpr int kDriverInputs = 11;
constexpr int kEarlierDriverInputs = 10;

constexpr std::array<FunctionEntry, 15> make_table(int driver_inputs) {
  return {{
      {"kelvorav20", 0, 0, 1, false, kelvorav20_body},
      {"defaults", 1, 1, 1, false, defaults_body},
      {"kelvoramain", driver_inputs, 1, 39, false, kelvoramain_body},
      {"dlmwrite", 5, 0, 1, false, dlmwrite_body},
      {"vatmodel", 4, 1, 13, false, vatmodel_body},
      {"phcontv3", 6, 2, 23, false, phcontv3_body},
      {"plotvat", 2, 0, 1, false, plotvat_body},
      {"prbs", 3, 1, 15, false, prbs_body},
      {"tempcont4", 5, 1, 24, false, tempcont4_body},
      {"waitbar", 2, 1, 1, true, waitbar_body},
      {"subplot", 3, 1, 1, false, subplot_body},
      {"xlabel", 1, 1, 1, true, xlabel_body},
      {"ylabel", 1, 1, 1, true, ylabel_body},
      {"filtfilt", 3, 1, 1, false, filtfilt_body},
      {"title", 1, 1, 1, true, title_body},
  }};
}

constexpr auto kCurrentTable = make_table(kDriverInputs);
constexpr auto kEarlierTable = make_table(kEarlierDriverInputs);

std::string count_message(const FunctionEntry& entry, std::string_view what, int count) {
  const std::string name(entry.name);
  return "Run-time Error: File: " + name + " Line: " + std::to_string(entry.line) +
         " Column: 1 The function \"" + name +
         "\" was called with more than the declared number of " + std::string(what) + " (" +
         std::to_string(count) + ").";
}

}  // namespace

std::span<const FunctionEntry> function_table(Build build) {
  return build == Build::kEarlier ? std::span<const FunctionEntry>(kEarlierTable)
                                  : std::span<const FunctionEntry>(kCurrentTable);
}

const FunctionEntry* find_function(Build build, std::string_view name) {
  for (const FunctionEntry& entry : function_table(build)) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::string outputs_message(const FunctionEntry& entry) {
  return count_message(entry, "outputs", entry.outputs);
}

std::string inputs_message(const FunctionEntry& entry) {
  return count_message(entry, "inputs", entry.inputs);
}

std::size_t supplied_count(const Values& inputs) {
  std::size_t n = inputs.size();
  while (n > 0 && inputs[n - 1].is_absent()) --n;
  return n;
}

Values call_by_name(Session& session, std::string_view name, int nargout, Values inputs) {
  const FunctionEntry* entry = find_function(session.build, name);
  if (entry == nullptr) error("Undefined function \"" + std::string(name) + "\".");
  if (nargout > entry->outputs) error(outputs_message(*entry));
  const auto declared = static_cast<std::size_t>(entry->inputs);
  if (!entry->open_inputs && inputs.size() > declared) error(inputs_message(*entry));
  if (inputs.size() < declared) inputs.resize(declared);  // missing trailing inputs are absent

  Values outputs = entry->body(session, nargout, inputs);
  const auto slots = static_cast<std::size_t>(std::max(nargout, entry->outputs > 0 ? 1 : 0));
  outputs.resize(slots);
  return outputs;
}

}  // namespace kelvora
