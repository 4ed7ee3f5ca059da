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

}  // namespace
}  // namespace kelvora
