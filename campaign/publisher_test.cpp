#include "campaign/publisher.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "campaign/testing_campaign.h"

namespace kelvora::campaign {
namespace {

using test_support::TempFolder;
using testing::folder_snapshot;

// A batch of two files, "<index>.tsv" then "<index>.json", written to temporary names.
PendingBatch written_batch(const std::filesystem::path& folder, std::uint64_t index,
                           Replace replace = Replace::kNever) {
  PendingBatch batch{.index = index, .ok = true, .reason = "", .files = {}};
  for (const char* extension : {".tsv", ".json"}) {
    const std::filesystem::path target = folder / (std::to_string(index) + extension);
    batch.files.push_back(
        {write_temporary(target, "batch " + std::to_string(index) + extension), target, replace});
  }
  return batch;
}

// What the folder should hold once batches `indices` are published.
std::map<std::string, std::string> published_files(std::initializer_list<std::uint64_t> indices) {
  std::map<std::string, std::string> files;
  for (std::uint64_t k : indices) {
    for (const char* extension : {".tsv", ".json"}) {
      files[std::to_string(k) + extension] = "batch " + std::to_string(k) + extension;
    }
  }
  return files;
}

TEST(GroupPublisher, PublishesEveryBatchInOrderWithTheTableBeforeTheSidecar) {
  TempFolder folder;
  const std::atomic<bool> never{false};
  std::vector<std::uint64_t> reported;
  {
    GroupPublisher publisher(folder.path(), never, [&](const PendingBatch& b) {
      reported.push_back(b.index);
      EXPECT_TRUE(std::filesystem::exists(folder / (std::to_string(b.index) + ".tsv")));
      EXPECT_TRUE(std::filesystem::exists(folder / (std::to_string(b.index) + ".json")));
    });
    for (std::uint64_t k : {3, 1, 2}) publisher.submit(written_batch(folder.path(), k));
    publisher.finish();
  }
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{3, 1, 2}));
  testing::expect_same_files(folder_snapshot(folder.path()), published_files({1, 2, 3}));
}

TEST(GroupPublisher, ABatchWaitsNoLongerThanItsGroupAllows) {
  // Nothing else arrives and finish() is not called: the group closes by its age alone.
  TempFolder folder;
  const std::atomic<bool> never{false};
  std::promise<std::uint64_t> seen;
  GroupPublisher publisher(folder.path(), never,
                           [&seen](const PendingBatch& b) { seen.set_value(b.index); });
  publisher.submit(written_batch(folder.path(), 7));
  std::future<std::uint64_t> index = seen.get_future();
  ASSERT_EQ(index.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(index.get(), 7u);
  EXPECT_EQ(folder_snapshot(folder.path()), published_files({7}));
  publisher.finish();
}

TEST(GroupPublisher, AStopPublishesNothingMoreAndRemovesTheTemporaryFiles) {
  // The stop arrives while the group is being published, after its first batch.
  TempFolder folder;
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> reported;
  GroupPublisher publisher(folder.path(), stop, [&](const PendingBatch& b) {
    reported.push_back(b.index);
    stop = true;
  });
  for (std::uint64_t k : {0, 1, 2}) publisher.submit(written_batch(folder.path(), k));
  publisher.finish();
  EXPECT_EQ(reported, std::vector<std::uint64_t>{0});
  EXPECT_EQ(folder_snapshot(folder.path()), published_files({0}));

  // Handed over after the stop: never visible, nothing left behind.
  GroupPublisher stopped(folder.path(), stop, [](const PendingBatch&) { FAIL(); });
  stopped.submit(written_batch(folder.path(), 5));
  stopped.finish();
  EXPECT_EQ(folder_snapshot(folder.path()), published_files({0}));
}

TEST(GroupPublisher, ATargetThatExistsEndsThePublishingWithTheErrorAndLeavesItAlone) {
  // Another shard published batch 1's sidecar meanwhile.
  TempFolder folder;
  const std::atomic<bool> never{false};
  std::vector<std::uint64_t> reported;
  write_file_whole(folder / "1.json", "theirs", Replace::kNever);
  GroupPublisher publisher(folder.path(), never,
                           [&](const PendingBatch& b) { reported.push_back(b.index); });
  for (std::uint64_t k : {0, 1, 2}) publisher.submit(written_batch(folder.path(), k));
  EXPECT_THROW(publisher.finish(), FileExists);
  EXPECT_TRUE(publisher.failed());
  EXPECT_EQ(reported, std::vector<std::uint64_t>{0});
  auto expected = published_files({0});
  expected["1.tsv"] = "batch 1.tsv";  // the table went first; without its sidecar, resume redoes it
  expected["1.json"] = "theirs";
  EXPECT_EQ(folder_snapshot(folder.path()), expected);
}

}  // namespace
}  // namespace kelvora::campaign
