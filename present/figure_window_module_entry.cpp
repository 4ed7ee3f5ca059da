// The exported entry of the figure window module (libkelvora_figure_windows.so): the table of
// the functions that present/figure_module.cpp loads.
#include "present/figure_module.h"
#include "present/figure_window.h"

extern "C" __attribute__((visibility("default"))) const kelvora::FigureWindowModule*
kelvora_figure_window_module() {
  static constexpr kelvora::FigureWindowModule kTable = {
      &kelvora::desktop_display_named,
      &kelvora::show_figure_windows,
  };
  return &kTable;
}
