#include "runtime/whole_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "present/testing_temp_folder.h"

namespace kelvora {
namespace {

using test_support::file_bytes;
using test_support::TempFolder;

std::size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

// Text several buffers long, each line different, so a lost or repeated buffer shows.
std::string long_text() {
  std::string text;
  for (int k = 0; text.size() < 3 * WholeFile::kBufferSize + 123; ++k) {
    text += "line " + std::to_string(k) + "\n";
  }
  return text;
}

TEST(WholeFileTest, WritesAndPlacesTextOfSeveralBuffersInOrder) {
  TempFolder folder;
  const auto path = folder / "out.txt";
  std::ofstream(path) << "old";
  const std::string text = long_text();
  WholeFile out(path.string());
  // Alternate the two ways in: whole pieces, and bytes placed into the buffer.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min<std::size_t>(100, text.size() - at);
    if (at % 200 == 0) {
      out.write(std::string_view(text).substr(at, n));
    } else {
      char* place = out.room(n);
      std::memcpy(place, text.data() + at, n);
      out.commit(place + n);
    }
    at += n;
  }
  EXPECT_EQ(file_bytes(path), "old") << "the old file stays until close";
  out.close();
  EXPECT_EQ(file_bytes(path), text);
  EXPECT_EQ(entries_in(folder.path()), 1u);
}

TEST(WholeFileTest, PiecesLargerThanTheBufferFollowWhatItHolds) {
  TempFolder folder;
  const auto path = folder / "out.txt";
  const std::string text = long_text();
  const std::size_t big = WholeFile::kBufferSize + 7;
  ASSERT_GT(text.size(), big + 200);
  WholeFile out(path.string());
  // Buffered bytes, a piece past the buffer's size, buffered bytes, the rest in one piece.
  out.write(std::string_view(text).substr(0, 100));
  out.write(std::string_view(text).substr(100, big));
  out.write(std::string_view(text).substr(100 + big, 50));
  out.write(std::string_view(text).substr(150 + big));
  out.close();
  EXPECT_EQ(file_bytes(path), text);
}

TEST(WholeFileTest, AnAbandonedFileLeavesTheOldOneAndNoTemporaryName) {
  TempFolder folder;
  const auto path = folder / "out.txt";
  std::ofstream(path) << "old";
  {
    WholeFile out(path.string());
    out.write(long_text());
    EXPECT_EQ(entries_in(folder.path()), 2u) << "the temporary file beside the old one";
  }
  EXPECT_EQ(file_bytes(path), "old");
  EXPECT_EQ(entries_in(folder.path()), 1u);
}

TEST(WholeFileTest, OpenFailuresCarryTheSystemsReason) {
  TempFolder folder;
  struct Case {
    std::filesystem::path path;
    std::errc reason;
  };
  const Case cases[] = {
      {folder / "missing" / "out.txt", std::errc::no_such_file_or_directory},
      {folder.path(), std::errc::is_a_directory},
      {folder.path().string() + "/", std::errc::is_a_directory},
  };
  for (const Case& c : cases) {
    try {
      WholeFile out(c.path.string());
      ADD_FAILURE() << "opened " << c.path;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.reason)) << c.path;
    }
  }
  EXPECT_EQ(entries_in(folder.path()), 0u);
}

TEST(WholeFileTest, DevicesAreWrittenInPlace) {
  WholeFile null("/dev/null");
  null.write(long_text());
  null.close();
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null")) << "nothing renamed over it";

  WholeFile full("/dev/full");
  full.write("x");
  try {
    full.close();
    ADD_FAILURE() << "a write to /dev/full succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_space_on_device));
  }
}

TEST(PlaceFileTest, ReplacesATargetOnlyWhenAllowed) {
  struct Case {
    const char* what;
    bool target_exists;
    Replace replace;
    std::string expected;  // the target's bytes afterwards
  };
  const Case cases[] = {
      {"a new name", false, Replace::kNever, "new"},
      {"an existing name, replacing allowed", true, Replace::kAllowed, "new"},
      {"an existing name, replacing refused", true, Replace::kNever, "old"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const std::string target = (folder / "out.txt").string();
    if (c.target_exists) std::ofstream(target) << "old";
    std::string temporary;
    const int fd = create_temporary(target, temporary);
    ASSERT_GE(fd, 0) << c.what;
    write_all(fd, "new");
    close_file(fd, true);
    try {
      place_file(temporary, target, c.replace);
      EXPECT_EQ(c.expected, "new") << c.what << ": placed";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(std::errc::file_exists)) << c.what;
    }
    EXPECT_EQ(file_bytes(target), c.expected) << c.what;
    EXPECT_EQ(entries_in(folder.path()), 1u) << c.what << ": no temporary file left";
  }
}

}  // namespace
}  // namespace kelvora
