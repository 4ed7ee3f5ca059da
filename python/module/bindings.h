#pragma once
// The parts of the extension module `kelvora._core`, each adding its names to the module.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include "campaign/config.h"

namespace kelvora::python {

// A checked configuration as Python holds it (`_core.Config`).
struct Configuration {
  campaign::CampaignConfig checked;
};

// The names a user sees: `_core.COLUMNS`, `BATCH_COLUMNS`, `MEASURED_COLUMNS`, `column_units`,
// `TRUE_SUFFIX`, `true_column`, `INPUTS` and `fault_catalogue`.
void bind_names(pybind11::module_& m);
// `_core.Config`, `defaults_toml` and the translation of configuration errors to ValueError.
void bind_configuration(pybind11::module_& m);
// `_core.simulate_batch` and `_core.BatchFailed`.
void bind_batches(pybind11::module_& m);
// `_core.read_batch_file`, `read_campaign_folder`, `read_pack` and their errors.
void bind_readers(pybind11::module_& m);
// `_core.Episode`, its settings and the environment's names (actions, reward terms).
void bind_stepper(pybind11::module_& m);
// `_core.VectorEpisodes`.
void bind_vector(pybind11::module_& m);
// `_core.run_campaign`, `prepare_campaign`, `tidy_campaign_folder` and `CampaignRefused`.
void bind_campaign(pybind11::module_& m);
// `_core.PackWriter`, `batch_seed` and the translation of FileExists to FileExistsError.
void bind_pack(pybind11::module_& m);
// `_core.FitBatch`, `fit_predict` and the fit's helpers (python/module/fit_binding.cpp).
void bind_fit(pybind11::module_& m);
// `_core.draw_batch`, `PLOT_COLUMNS` and `twin_config`: `kelvora.plot`'s figure
// (python/module/plot_binding.cpp).
void bind_plot(pybind11::module_& m);

}  // namespace kelvora::python
