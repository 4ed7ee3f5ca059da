// The exported entry of the figure module (libkelvora_figures.so): the table of the figure
// stack's functions that present/figure_module.cpp loads.
#include "present/figure_module.h"
#include "present/figure_render.h"
#include "present/font_caches.h"

extern "C" __attribute__((visibility("default"))) const kelvora::FigureModule*
kelvora_figure_module() {
  static constexpr kelvora::FigureModule kTable = {
      &kelvora::save_figure_png,
      &kelvora::desktop_display_named,
      &kelvora::show_figure_windows,
      &kelvora::release_font_caches,
  };
  return &kTable;
}
