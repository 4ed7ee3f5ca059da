#include "present/font_caches.h"

#include <gtest/gtest.h>

#include <cstring>

#include "present/figure_render.h"
#include "present/graphics.h"

namespace kelvora {
namespace {

TEST(FontCachesTest, DrawingTextWorksAgainAfterTheCachesAreReleased) {
  Graphics graphics;
  graphics.xlabel("Time, h");
  const Figure figure = graphics.figures().front();
  const Surface before = render_figure(figure, 200, 150);
  release_font_caches();
  const Surface after = render_figure(figure, 200, 150);
  const int bytes = cairo_image_surface_get_stride(before.get()) * 150;
  EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(before.get()),
                        cairo_image_surface_get_data(after.get()), bytes),
            0);
}

// The test program ends like a run: with the font caches released, so the leak checker
// of the sanitizer build reports only our own leaks.
class ReleaseFontCaches : public ::testing::Environment {
 public:
  void TearDown() override { release_font_caches(); }
};

[[maybe_unused]] ::testing::Environment* const kReleaseFontCaches =
    ::testing::AddGlobalTestEnvironment(new ReleaseFontCaches);

}  // namespace
}  // namespace kelvora
