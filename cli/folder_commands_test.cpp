// End-to-end: `kelvora status` on a folder with every kind of batch, `kelvora pack` refusing
// a folder with batches missing, and `kelvora merge` giving the whole campaign's pack from its
// shards' packs, byte for byte, or refusing packs that do not make one campaign.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaign/batch_file.h"
#include "campaign/testing_campaign.h"
#include "tests/program_run.h"

namespace kelvora::cli {
namespace {

using kelvora::testing::ProgramRun;
using kelvora::testing::run_program;
using test_support::file_bytes;
using test_support::TempFolder;

constexpr int kRefused = 2;

// 12 short batches of which some fail (campaign/testing_campaign.h).
std::vector<std::string> campaign_arguments(const std::filesystem::path& folder,
                                            const std::string& shard = "1/1",
                                            const std::string& seed = "0") {
  std::vector<std::string> arguments = {"campaign", "--batches", "12",    "--seed", seed,
                                        "--shard",  shard,       "--jobs", "4",     "-o",
                                        folder.string()};
  for (const char* a : {"batch.time=70", "batch.sampling=0.5"}) {
    arguments.insert(arguments.end(), {"--set", a});
  }
  for (const std::string& a : campaign::testing::kSometimesFailing) {
    arguments.insert(arguments.end(), {"--set", a});
  }
  return arguments;
}

ProgramRun kelvora(const std::vector<std::string>& arguments) {
  return run_program("kelvora", {}, arguments);
}

// A campaign ran to its end: status 0, or 1 when some of its batches failed.
::testing::AssertionResult ran(const ProgramRun& run) {
  if (run.exit_code == 0 || run.exit_code == 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit status " << run.exit_code << ": " << run.err;
}

std::filesystem::path sidecar(const std::filesystem::path& folder, std::uint64_t k) {
  return folder / campaign::batch_file_name(k, ".json");
}

std::string status_of(const std::filesystem::path& folder, std::uint64_t k) {
  return nlohmann::json::parse(file_bytes(sidecar(folder, k)))["status"].get<std::string>();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The folder of a run of 12 batches turned into one with every kind: three whole batches
// become one shut down by an interlock, one missing (its files gone, a table left by a run
// that was killed: a temporary) and one whose sidecar is cut short.
TEST(KelvoraStatus, CountsEveryKindOfBatchFromTheSidecars) {
  TempFolder work;
  const std::filesystem::path folder = work / "c";
  ASSERT_TRUE(ran(kelvora(campaign_arguments(folder))));
  std::vector<std::uint64_t> whole, failed;
  for (std::uint64_t k = 0; k < 12; ++k) (status_of(folder, k) == "ok" ? whole : failed).push_back(k);
  ASSERT_GE(whole.size(), 3u) << "the fixture needs three whole batches";
  ASSERT_GE(failed.size(), 1u) << "the fixture needs a failed batch";
  nlohmann::json stopped = nlohmann::json::parse(file_bytes(sidecar(folder, whole[0])));
  stopped["status"] = "shutdown";
  write_text(sidecar(folder, whole[0]), stopped.dump(2) + "\n");
  std::filesystem::remove(sidecar(folder, whole[1]));
  std::filesystem::rename(folder / campaign::batch_file_name(whole[1], ".tsv"),
                          folder / (".batch-" + std::to_string(whole[1]) + ".tsv.0123456789ab.part"));
  const std::string cut = file_bytes(sidecar(folder, whole[2]));
  write_text(sidecar(folder, whole[2]), cut.substr(0, cut.size() / 2));

  const ProgramRun run = kelvora({"status", folder.string(), "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json status = nlohmann::json::parse(run.out);
  const std::map<std::string, std::uint64_t> expected = {
      {"batches", 12},  {"ok", whole.size() - 3}, {"shutdown", 1}, {"failed", failed.size()},
      {"missing", 1},   {"damaged", 1},           {"writing", 1},  {"done", 12 - 2}};
  for (const auto& [key, count] : expected) EXPECT_EQ(status[key], count) << key;
  EXPECT_EQ(status["failures"].size(), failed.size());
  EXPECT_EQ(status["failures"][0]["index"], failed[0]);
  EXPECT_EQ(status["damaged_sidecars"][0]["index"], whole[2]);
  // The damaged batch must run again: it is among the missing runs.
  nlohmann::json runs = nlohmann::json::array();
  for (std::uint64_t k : {whole[1], whole[2]}) runs.push_back({k, k});
  EXPECT_EQ(status["missing_runs"], runs);

  const ProgramRun text = kelvora({"status", folder.string()});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("10 of 12 batches done"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("batch " + std::to_string(failed[0]) + " failed: "), std::string::npos);
}

TEST(KelvoraStatus, AFolderWithoutACampaignIsAnError) {
  TempFolder work;
  const ProgramRun run = kelvora({"status", work.path().string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("no campaign"), std::string::npos) << run.err;
}

// Two shards run in two folders (as on machines that share no file system), each packed
// where it ran, then merged.
class ShardPacks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* shard : {"1/2", "2/2"}) {
      const std::filesystem::path folder = work_ / ("shard-" + std::string(1, shard[0]));
      ASSERT_TRUE(ran(kelvora(campaign_arguments(folder, shard))));
    }
  }
  std::string path(const std::string& name) const { return (work_ / name).string(); }

  TempFolder work_;
};

TEST_F(ShardPacks, PackRefusesAFolderWithBatchesMissingUnlessAllowed) {
  const ProgramRun refused = kelvora({"pack", path("shard-1"), "-o", path("1.h5")});
  EXPECT_EQ(refused.exit_code, kRefused);
  EXPECT_NE(refused.err.find("6 of 12 batches"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("(1, 3, 5, 7, 9, 11)"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(path("1.h5")));

  const ProgramRun allowed = kelvora({"pack", path("shard-1"), "-o", path("1.h5"), "--allow-missing"});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_NE(allowed.err.find("6 missing of 12"), std::string::npos) << allowed.err;
}

TEST_F(ShardPacks, MergedPackIsByteForByteThePackOfTheWholeFolder) {
  for (const char* shard : {"1", "2"}) {
    ASSERT_EQ(kelvora({"pack", path("shard-" + std::string(shard)), "-o",
                       path(std::string(shard) + ".h5"), "--allow-missing"})
                  .exit_code,
              0);
  }
  // The whole campaign, unsharded: the second shard's run completes the first's folder.
  ASSERT_TRUE(ran(kelvora(campaign_arguments(path("shard-1"), "2/2"))));
  ASSERT_EQ(kelvora({"pack", path("shard-1"), "-o", path("whole.h5")}).exit_code, 0);

  const ProgramRun merged = kelvora({"merge", path("2.h5"), path("1.h5"), "-o", path("all.h5")});
  ASSERT_EQ(merged.exit_code, 0) << merged.err;
  EXPECT_TRUE(file_bytes(path("all.h5")) == file_bytes(path("whole.h5")));
}

TEST_F(ShardPacks, MergeRefusesPacksThatAreNotOneCampaign) {
  ASSERT_EQ(kelvora({"pack", path("shard-1"), "-o", path("1.h5"), "--allow-missing"}).exit_code, 0);
  ASSERT_TRUE(ran(kelvora(campaign_arguments(work_ / "other", "2/2", "7"))));
  ASSERT_EQ(kelvora({"pack", path("other"), "-o", path("other.h5"), "--allow-missing"}).exit_code, 0);
  struct Case {
    std::vector<std::string> packs;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"1.h5", "1.h5"}, "is in both"},                  // overlapping shards
      {{"1.h5", "other.h5"}, "campaign seed differ"},    // another campaign
      {{"1.h5"}, "in none of the packs (1, 3, 5, 7, 9, 11)"},  // a shard left out
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"merge", "-o", path("all.h5")};
    for (const std::string& p : c.packs) arguments.push_back(path(p));
    const ProgramRun run = kelvora(arguments);
    EXPECT_EQ(run.exit_code, kRefused) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path("all.h5"))) << c.says;
  }
  const ProgramRun not_a_pack =
      kelvora({"merge", path("1.h5"), (work_ / "shard-1" / "campaign.json").string(), "-o",
               path("all.h5")});
  EXPECT_EQ(not_a_pack.exit_code, 1);
  EXPECT_NE(not_a_pack.err.find("campaign.json: not a pack that can be read"), std::string::npos)
      << not_a_pack.err;
  EXPECT_EQ(kelvora({"merge", path("1.h5"), "-o", path("all.h5"), "--allow-missing"}).exit_code, 0);
}

}  // namespace
}  // namespace kelvora::cli
