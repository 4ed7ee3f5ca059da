// The campaign runner seen from Python: a campaign into a folder, run here or spread over a
// Dask cluster's tasks (kelvora/_batches.py), writing what `kelvora campaign` writes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <functional>
#include <string>

#include "campaign/heap_settings.h"
#include "campaign/runner.h"
#include "python/module/bindings.h"

namespace py = pybind11;

namespace kelvora::python {
namespace {

campaign::CampaignOptions folder_options(const std::string& folder, std::uint64_t batches,
                                         std::uint64_t seed, unsigned jobs, bool resume) {
  campaign::CampaignOptions options;
  options.folder = folder;
  options.batches = batches;
  options.seed = seed;
  options.jobs = jobs;
  options.resume = resume;
  return options;
}

py::list damaged_list(const std::vector<campaign::DamagedBatch>& damaged) {
  py::list list;
  for (const campaign::DamagedBatch& d : damaged) list.append(py::make_tuple(d.index, d.reason));
  return list;
}

// The counts of a run; never its tables, which stay in the folder.
py::dict summary_dict(const campaign::CampaignSummary& summary) {
  py::list failed;
  for (const campaign::FailedBatch& f : summary.failed) failed.append(py::make_tuple(f.index, f.reason));
  py::dict counts;
  counts["assigned"] = summary.assigned;
  counts["skipped"] = summary.skipped;
  counts["written"] = summary.written;
  counts["shutdown"] = summary.shutdown;
  counts["failed"] = failed;
  counts["damaged"] = damaged_list(summary.damaged);
  counts["interrupted"] = summary.interrupted;
  return counts;
}

}  // namespace

void bind_campaign(py::module_& m) {
  py::register_exception<campaign::CampaignRefused>(m, "CampaignRefused", PyExc_ValueError);

  m.def(
      "run_campaign",
      [](const Configuration& config, const std::string& folder, std::uint64_t batches,
         std::uint64_t seed, unsigned jobs, std::uint64_t shard_index, std::uint64_t shard_count,
         bool resume, bool prepared, const py::object& progress) {
        campaign::CampaignOptions options = folder_options(folder, batches, seed, jobs, resume);
        options.shard = {shard_index, shard_count};
        if (shard_index < 1 || shard_index > shard_count) {
          throw campaign::CampaignRefused("shard " + std::to_string(shard_index) + "/" +
                                          std::to_string(shard_count) + ": expected 1 <= I <= N.");
        }
        options.prepared = prepared;
        const std::atomic<bool> never{false};
        // A process that runs campaigns keeps the memory batches free, as the program does.
        campaign::keep_freed_memory_for_batches();
        // Called from the publisher's thread, one call at a time, once a batch is visible.
        std::function<void(const campaign::CampaignProgress&)> report;
        if (!progress.is_none()) {
          report = [&progress](const campaign::CampaignProgress& p) {
            py::gil_scoped_acquire acquired;
            progress(p.done, p.total);
          };
        }
        campaign::CampaignSummary summary;
        {
          py::gil_scoped_release released;
          summary = campaign::run_campaign(config.checked, options, never, report);
        }
        return summary_dict(summary);
      },
      py::arg("config"), py::arg("folder"), py::arg("batches"), py::arg("seed"),
      py::arg("jobs") = 1, py::arg("shard_index") = 1, py::arg("shard_count") = 1,
      py::arg("resume") = false, py::arg("prepared") = false, py::arg("progress") = py::none(),
      "`kelvora campaign` into `folder` on `jobs` threads, the interpreter lock released: the "
      "batch files, sidecars and campaign.json it writes. Gives the run's counts (assigned, "
      "skipped, written, shutdown, failed: (index, reason) pairs, damaged, interrupted). "
      "`prepared`: prepare_campaign checked the folder; the run skips every batch with a "
      "sidecar. `progress(done, total)` is called as each batch becomes visible. Raises "
      "CampaignRefused for a folder the program refuses.");
  m.def(
      "prepare_campaign",
      [](const Configuration& config, const std::string& folder, std::uint64_t batches,
         std::uint64_t seed, unsigned jobs, bool resume) {
        campaign::PreparedFolder found;
        {
          py::gil_scoped_release released;
          found = campaign::prepare_campaign(config.checked,
                                             folder_options(folder, batches, seed, jobs, resume));
        }
        py::dict result;
        result["whole"] = found.whole;
        result["damaged"] = damaged_list(found.damaged);
        return result;
      },
      py::arg("config"), py::arg("folder"), py::arg("batches"), py::arg("seed"),
      py::arg("jobs") = 1, py::arg("resume") = false,
      "Checks `folder` for the campaign as `kelvora campaign` does before any batch, writes its "
      "campaign.json and, with `resume`, reads its batches back and removes the damaged ones: "
      "{whole: count, damaged: (index, reason) pairs}.");
  m.def(
      "tidy_campaign_folder",
      [](const std::string& folder) {
        py::gil_scoped_release released;
        campaign::tidy_campaign_folder(folder);
      },
      py::arg("folder"),
      "Removes the temporary files that runs killed part way left in `folder`, unless a run is "
      "working in it.");
}

}  // namespace kelvora::python
