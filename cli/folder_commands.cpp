#include "cli/folder_commands.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "campaign/campaign_status.h"
#include "campaign/pack_merge.h"
#include "campaign/runner.h"
#include "cli/pack_module.h"
#include "cli/stop_signals.h"

namespace kelvora::cli {
namespace {

// Missing indices named in a refusal; `kelvora status` lists them all.
constexpr std::size_t kRunsNamed = 10;

struct StatusChoice {
  std::string folder;
  bool json = false;
};

struct MergeChoice {
  std::vector<std::string> inputs;
  std::string output;
  bool overwrite = false;
  bool allow_missing = false;
};

}  // namespace

void report_pack(const campaign::PackSummary& s, const char* verb) {
  std::cerr << "kelvora: " << verb << " " << s.ok + s.shutdown << " batches (" << s.rows
            << " samples); " << s.shutdown << " shut down by an interlock, " << s.failed
            << " failed, " << s.missing << " missing of " << s.batches << "\n";
}

Action declare_status(CLI::App& command) {
  auto o = std::make_shared<StatusChoice>();
  command.add_option("folder", o->folder, "campaign folder")->required();
  command.add_flag("--json", o->json,
                   "print the status as JSON: every count, the missing indices as runs "
                   "[first, last], every failure and damaged sidecar");
  command.footer(
      "Reads campaign.json and the batches' sidecars only, never a batch file, so it is quick "
      "on a folder other runs are writing. Missing batches have no sidecar yet: not run, "
      "running, or another shard's. Exit status 0 whenever the folder could be read.");
  return [o] {
    const campaign::CampaignStatus status = campaign::campaign_status(o->folder);
    return print_listing(o->json ? campaign::status_json(status).dump(2) + "\n"
                                 : campaign::status_text(status));
  };
}

void require_every_batch(const std::filesystem::path& folder) {
  const campaign::CampaignStatus status = campaign::campaign_status(folder);
  const std::uint64_t missing = status.missing + status.damaged.size();
  if (missing == 0) return;
  throw campaign::CampaignRefused(
      std::to_string(missing) + " of " + std::to_string(status.batches) + " batches of " +
      folder.string() + " have not run (" + campaign::runs_text(status.missing_runs, kRunsNamed) +
      "); run the campaign with --resume to finish them, or add --allow-missing to pack what "
      "is there. Nothing was written.");
}

Action declare_merge(CLI::App& command) {
  auto o = std::make_shared<MergeChoice>();
  command.add_option("packs", o->inputs, "packs of the campaign's shards (kelvora pack)")
      ->required()
      ->check(CLI::ExistingFile);
  command.add_option("-o,--output", o->output, "HDF5 file to write")->required();
  command.add_flag("--overwrite", o->overwrite, "replace the output file if it exists");
  command.add_flag("--allow-missing", o->allow_missing,
                   "merge even when some batches are in none of the packs");
  command.footer(
      "Each batch is taken from the one pack that holds it; the result is byte for byte the "
      "pack of one folder holding every shard's batches. Packs of different campaigns, and "
      "packs that hold the same batch (overlapping shards), are refused.");
  return [o] {
    StopSignals signals;
    const std::vector<std::filesystem::path> inputs(o->inputs.begin(), o->inputs.end());
    campaign::PackSummary summary;
    try {
      summary = pack_module().merge(
          inputs, o->output, o->overwrite ? campaign::Replace::kAllowed : campaign::Replace::kNever,
          o->allow_missing, &signals.stop());
    } catch (const campaign::PackStopped&) {
      return stopped(signals);
    } catch (const campaign::MergeRefused& e) {
      throw campaign::CampaignRefused(e.what());
    }
    report_pack(summary, "merged");
    return int{kSuccess};
  };
}

}  // namespace kelvora::cli
