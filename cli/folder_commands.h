#pragma once
// The subcommands that look at what campaigns left behind, across shards and machines:
// `kelvora status` (a folder's progress, from its sidecars), `kelvora merge` (the packs of a
// campaign's shards into the pack of the whole campaign), and the completeness check
// `kelvora pack` makes before it packs a folder.

#include <filesystem>

#include <CLI/CLI.hpp>

#include "campaign/pack.h"
#include "cli/commands.h"

namespace kelvora::cli {

inline constexpr const char* kStatusSummary =
    "Show a campaign folder's progress: whole, shut down, failed and missing batches.";
inline constexpr const char* kMergeSummary =
    "Merge the packs of a campaign's shards into the pack of the whole campaign.";

Action declare_status(CLI::App& command);
Action declare_merge(CLI::App& command);

// Refuses (CampaignRefused, naming the missing indices) to pack `folder` while some of its
// batches have not run: a pack job after a job array is its own completeness check.
void require_every_batch(const std::filesystem::path& folder);

// The line `kelvora pack` and `kelvora merge` end with on standard error ("packed", "merged").
void report_pack(const campaign::PackSummary& summary, const char* verb);

}  // namespace kelvora::cli
