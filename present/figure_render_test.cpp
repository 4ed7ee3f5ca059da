#include "present/figure_render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "present/figure_module.h"
#include "present/graphics.h"
#include "present/testing_temp_folder.h"

namespace kelvora {
namespace {

using test_support::TempFolder;

struct Pixel {
  int red, green, blue;
};

Pixel pixel_at(cairo_surface_t* surface, int x, int y) {
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  const std::uint32_t word = reinterpret_cast<const std::uint32_t*>(row)[x];
  return {static_cast<int>(word >> 16 & 0xff), static_cast<int>(word >> 8 & 0xff),
          static_cast<int>(word & 0xff)};
}

// Counts the pixels of the rectangle [x0, x1) x [y0, y1) that satisfy `test`.
int count_pixels(cairo_surface_t* surface, int x0, int y0, int x1, int y1,
                 const std::function<bool(Pixel)>& test) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) count += test(pixel_at(surface, x, y)) ? 1 : 0;
  }
  return count;
}

bool is_blue(Pixel p) {
  return p.blue > 150 && p.red < 80;
}
bool is_dark(Pixel p) {
  return p.red < 100 && p.green < 100 && p.blue < 100;
}

Figure two_cell_figure() {
  Graphics graphics;
  graphics.subplot(211);
  graphics.plot({0, 100, 200, 300, 400}, {0.3, 0.8, 0.2, 0.9, 0.5});
  graphics.ylabel("pH");
  graphics.subplot(212);
  graphics.plot({0, 400}, {298, 298});  // a flat line still shows inside the axes
  graphics.xlabel("Time, h");
  return graphics.figures().front();
}

// The lowest row holding a dark pixel.
int lowest_dark_row(cairo_surface_t* surface) {
  for (int y = cairo_image_surface_get_height(surface) - 1; y >= 0; --y) {
    if (count_pixels(surface, 0, y, cairo_image_surface_get_width(surface), y + 1, is_dark) > 0) {
      return y;
    }
  }
  return -1;
}

TEST(FigureRenderTest, SavesAThousandBySevenHundredFiftyPngWithLinesAndText) {
  TempFolder folder;
  const auto path = folder / "figure1.png";
  ASSERT_EQ(save_figure_png(two_cell_figure(), path), std::nullopt);

  Surface png(cairo_image_surface_create_from_png(path.c_str()));
  ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png.get()), kFigureWidth);
  EXPECT_EQ(cairo_image_surface_get_height(png.get()), kFigureHeight);
  const int half = kFigureHeight / 2;
  EXPECT_GT(count_pixels(png.get(), 0, 0, kFigureWidth, half, is_blue), 300);
  EXPECT_GT(count_pixels(png.get(), 0, half, kFigureWidth, kFigureHeight, is_blue), 300);
  EXPECT_GT(count_pixels(png.get(), 0, 0, kFigureWidth, kFigureHeight, is_dark), 2000);
  // The corners are background.
  const Pixel corner = pixel_at(png.get(), 0, 0);
  EXPECT_EQ(corner.red + corner.green + corner.blue, 3 * 255);
}

TEST(FigureRenderTest, UnderscoreLowersTheNextCharacterAsASubscript) {
  auto lowest_with_xlabel = [](const char* label) {
    Graphics graphics;
    graphics.xlabel(label);
    return lowest_dark_row(render_figure(graphics.figures().front(), 400, 300).get());
  };
  EXPECT_GE(lowest_with_xlabel("CO_2") - lowest_with_xlabel("CO2"), 2);
}

TEST(FigureRenderTest, AnUnwritableFileGivesTheSystemsReason) {
  TempFolder folder;
  EXPECT_EQ(save_figure_png(two_cell_figure(), folder / "missing" / "figure1.png"),
            "No such file or directory");
  EXPECT_EQ(save_figure_png(two_cell_figure(), "/dev/full"), "No space left on device");
}

TEST(FigureRenderTest, SavingFiguresWarnsAboutAFileItCannotWriteAndGoesOn) {
  TempFolder folder;
  Graphics graphics;
  graphics.figure();
  graphics.figure();
  ::testing::internal::CaptureStderr();
  graphics.save_figures(folder / "missing");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      errors.find("Warning: Could not write figure file " +
                  (folder / "missing" / "figure2.png").string() + ": No such file or directory"),
      std::string::npos)
      << errors;

  graphics.save_figures(folder.path());
  EXPECT_TRUE(std::filesystem::exists(folder / "figure1.png"));
  EXPECT_TRUE(std::filesystem::exists(folder / "figure2.png"));
}

// Figures saved together (drawn side by side on several threads) are the files each figure
// gives when saved alone, and the failures are warned in figure order.
TEST(FigureRenderTest, FiguresSavedTogetherAreTheFilesSavedOneByOne) {
  TempFolder folder;
  Graphics graphics;
  const std::vector<std::vector<double>> heights = {{0.3, 0.8}, {5, -5}, {1e-9, 2e-9},
                                                    {298, 298}, {0, 1},  {-7, 40}};
  for (const std::vector<double>& y : heights) {
    graphics.figure();
    graphics.plot({0, 400}, y);
  }
  ::testing::internal::CaptureStderr();
  graphics.save_figures(folder / "missing");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  std::size_t at = 0;
  for (std::size_t n = 1; n <= heights.size(); ++n) {
    const std::string name =
        (folder / "missing" / ("figure" + std::to_string(n) + ".png")).string();
    const std::size_t found = errors.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " not warned after the one before:\n" << errors;
    at = found;
  }

  graphics.save_figures(folder.path());
  for (const Figure& figure : graphics.figures()) {
    const std::string name = "figure" + std::to_string(figure.number) + ".png";
    const auto alone = folder / ("alone-" + name);
    ASSERT_EQ(save_figure_png(figure, alone), std::nullopt);
    const std::string together = test_support::file_bytes(folder / name);
    EXPECT_FALSE(together.empty()) << name;
    EXPECT_EQ(together, test_support::file_bytes(alone)) << name;
  }
}

// A run whose answers are piped in saves its figures without mapping the window system.
TEST(FigureRenderTest, FinishingWithoutATerminalLoadsNoWindowModule) {
  TempFolder folder;
  const auto working = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  Graphics graphics(GraphicsOptions{.interactive = false});
  graphics.figure();
  graphics.plot({0, 1}, {0, 1});
  graphics.finish();
  std::filesystem::current_path(working);
  EXPECT_TRUE(std::filesystem::exists(folder / "figure1.png"));
  EXPECT_TRUE(figure_module_loaded());
  EXPECT_FALSE(figure_window_module_loaded());
}

}  // namespace
}  // namespace kelvora
