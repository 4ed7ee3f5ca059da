#pragma once
// Drawing figures with cairo: the one drawing path for figure files and figure windows.
//
// Cells of a figure's grid are laid out row by row over the whole figure; each cell keeps
// margins for its tick labels, axis labels and title around a boxed plot area. The text
// "_x" in a label is drawn as a subscript x ("CO_2" shows a lowered small 2).

#include <cairo.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "present/figure.h"

namespace kelvora {

// The size of a figure file in pixels.
inline constexpr int kFigureWidth = 1000;
inline constexpr int kFigureHeight = 750;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Draws `figure` on `cr` over a width-by-height area at the origin: white background, then
// every axes in its cell.
void draw_figure(cairo_t* cr, const Figure& figure, double width, double height);

// The figure drawn on a new width-by-height image surface (ARGB32, opaque).
Surface render_figure(const Figure& figure, int width, int height);

// Writes the figure as a kFigureWidth-by-kFigureHeight PNG file at `path`. Returns the
// reason when the file could not be written (the system's message), nothing on success.
std::optional<std::string> save_figure_png(const Figure& figure, const std::filesystem::path& path);

}  // namespace kelvora
