#include "campaign/atomic_file.h"

#include <gtest/gtest.h>

#include "present/testing_temp_folder.h"

namespace kelvora::campaign {
namespace {

using test_support::file_bytes;
using test_support::TempFolder;

std::vector<std::string> names(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(WriteFileWhole, WritesTheFileAndLeavesNoTemporaryBehind) {
  TempFolder folder;
  write_file_whole(folder / "a.txt", "contents\n", Replace::kNever);
  EXPECT_EQ(file_bytes(folder / "a.txt"), "contents\n");
  EXPECT_EQ(names(folder.path()), std::vector<std::string>{"a.txt"});
}

TEST(WriteFileWhole, NeverReplacesAnExistingFileUnlessAllowed) {
  TempFolder folder;
  write_file_whole(folder / "a.txt", "first", Replace::kNever);
  EXPECT_THROW(write_file_whole(folder / "a.txt", "second", Replace::kNever), FileExists);
  EXPECT_EQ(file_bytes(folder / "a.txt"), "first");
  EXPECT_EQ(names(folder.path()), std::vector<std::string>{"a.txt"});

  write_file_whole(folder / "a.txt", "third", Replace::kAllowed);
  EXPECT_EQ(file_bytes(folder / "a.txt"), "third");
}

TEST(Publish, RefusesATargetThatAppearedMeanwhile) {
  // Another process (a shard on another machine) creates the target after our check.
  TempFolder folder;
  const std::filesystem::path temporary = temporary_name(folder / "a.txt");
  write_file_whole(temporary, "ours", Replace::kNever);
  write_file_whole(folder / "a.txt", "theirs", Replace::kNever);
  EXPECT_THROW(publish(temporary, folder / "a.txt", Replace::kNever), FileExists);
  EXPECT_EQ(file_bytes(folder / "a.txt"), "theirs");
  EXPECT_EQ(names(folder.path()), std::vector<std::string>{"a.txt"});
}

TEST(WriteFileWhole, ReportsAFolderThatCannotBeWritten) {
  TempFolder folder;
  try {
    write_file_whole(folder / "missing" / "a.txt", "x", Replace::kNever);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(names(folder.path()).empty());
}

TEST(TemporaryName, IsHiddenBesideTheTargetAndFreshEachTime) {
  const std::filesystem::path target = "/some/folder/batch-000001.tsv";
  const std::filesystem::path a = temporary_name(target);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  EXPECT_TRUE(a.filename().string().starts_with(".batch-000001.tsv.")) << a;
  EXPECT_TRUE(a.filename().string().ends_with(".part")) << a;
  EXPECT_NE(temporary_name(target), temporary_name(target));
}

}  // namespace
}  // namespace kelvora::campaign
