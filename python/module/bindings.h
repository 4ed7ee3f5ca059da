#pragma once
// The parts of the extension module `kelvora._core`, each adding its names to the module.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "campaign/config.h"
#include "runtime/random.h"

namespace kelvora::python {

// A checked configuration as Python holds it (`_core.Config`).
struct Configuration {
  campaign::CampaignConfig checked;
};

// The generator a batch draws from: the console program's fixed state without a campaign
// seed, else the process stream of batch `index` of that campaign, as the program seeds it.
NormalGenerator batch_generator(std::optional<std::uint64_t> campaign_seed, std::uint64_t index);

// The fault label of sample i (1-based) of a batch: 1 inside the window of a switched-on
// input fault, else 0, as the batch files label it.
double fault_label(const BatchConfig& config, std::size_t i);

// `_core.Config`, `defaults_toml` and the translation of configuration errors to ValueError.
void bind_configuration(pybind11::module_& m);
// `_core.simulate_batch` and `_core.BatchFailed`.
void bind_batches(pybind11::module_& m);
// `_core.Stepper`.
void bind_stepper(pybind11::module_& m);

}  // namespace kelvora::python
