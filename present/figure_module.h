#pragma once
// The seam between the graphics services and the figure stack (cairo, fontconfig, SDL).
//
// Drawing figures to files and windows lives in a small shared module,
// libkelvora_figures.so, beside the executable. It is loaded on the first call of
// `figure_module()`, that is only when a run has figures to save or show, so a batch
// without figures, a scripted run and every program that links only the simulation core
// never map the figure stack.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "present/figure.h"
#include "present/figure_window.h"

namespace kelvora {

// The figure stack's entry points (their promises are in figure_render.h, figure_window.h
// and font_caches.h).
struct FigureModule {
  std::optional<std::string> (*save_figure_png)(const Figure& figure,
                                                const std::filesystem::path& path);
  bool (*desktop_display_named)();
  WindowsShown (*show_figure_windows)(const std::vector<Figure>& figures);
  void (*release_font_caches)();
};

// The file name of the module and the name of its one exported function, which returns
// the module's table.
inline constexpr const char* kFigureModuleFile = "libkelvora_figures.so";
inline constexpr const char* kFigureModuleEntry = "kelvora_figure_module";

// The module's table, loading the module from the executable's folder on the first call.
// Raises a RunError naming the file and the loader's reason when it cannot be loaded.
const FigureModule& figure_module();

// Whether the module has been loaded by this process.
bool figure_module_loaded();

}  // namespace kelvora
