// The exported entry of the figure file module (libkelvora_figures.so): the table of the
// functions that present/figure_module.cpp loads.
#include "present/figure_module.h"
#include "present/figure_render.h"
#include "present/font_caches.h"

extern "C" __attribute__((visibility("default"))) const kelvora::FigureModule*
kelvora_figure_module() {
  static constexpr kelvora::FigureModule kTable = {
      &kelvora::save_figure_png,
      &kelvora::release_font_caches,
  };
  return &kTable;
}
