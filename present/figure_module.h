#pragma once
// The seam between the graphics services and the figure stack (cairo, fontconfig, SDL).
//
// Drawing figures lives in two small shared modules beside the executable: figure files
// (cairo, fontconfig, libpng) in libkelvora_figures.so, loaded on the first call of
// `figure_module()`, that is only when a run has figures to save; figure windows (SDL and
// the window system's libraries, several dozen of them) in libkelvora_figure_windows.so,
// loaded on the first call of `figure_window_module()`, that is only when a person at a
// terminal may be shown windows. A batch without figures, a scripted run and every program
// that links only the simulation core never map the figure stack; a scripted run with
// figures never maps the window system.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "present/figure.h"
#include "present/figure_window.h"

namespace kelvora {

// The figure files' entry points (their promises are in figure_render.h and font_caches.h).
struct FigureModule {
  std::optional<std::string> (*save_figure_png)(const Figure& figure,
                                                const std::filesystem::path& path);
  void (*release_font_caches)();
};

// The figure windows' entry points (their promises are in figure_window.h).
struct FigureWindowModule {
  bool (*desktop_display_named)();
  WindowsShown (*show_figure_windows)(const std::vector<Figure>& figures);
};

// The file names of the modules and the names of their one exported function each, which
// returns the module's table.
inline constexpr const char* kFigureModuleFile = "libkelvora_figures.so";
inline constexpr const char* kFigureModuleEntry = "kelvora_figure_module";
inline constexpr const char* kFigureWindowModuleFile = "libkelvora_figure_windows.so";
inline constexpr const char* kFigureWindowModuleEntry = "kelvora_figure_window_module";

// A module's table, loading the module from the executable's folder on the first call.
// Raises a RunError naming the file and the loader's reason when it cannot be loaded.
const FigureModule& figure_module();
const FigureWindowModule& figure_window_module();

// Whether the module has been loaded by this process.
bool figure_module_loaded();
bool figure_window_module_loaded();

}  // namespace kelvora
