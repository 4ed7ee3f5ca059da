#include "present/figure_module.h"

#include "runtime/module_loader.h"

namespace kelvora {

const FigureModule& figure_module() {
  return module_table<FigureModule>(kFigureModuleFile, kFigureModuleEntry, "figure");
}

const FigureWindowModule& figure_window_module() {
  return module_table<FigureWindowModule>(kFigureWindowModuleFile, kFigureWindowModuleEntry,
                                          "figure");
}

bool figure_module_loaded() {
  return module_loaded(kFigureModuleFile);
}

bool figure_window_module_loaded() {
  return module_loaded(kFigureWindowModuleFile);
}

}  // namespace kelvora

// For sanitizer builds of any program that may open figure windows (the leak checker reads
// these hooks from the executable, so they live here, not in the module): the desktop bus library
// that SDL's video start-up talks to keeps the read buffer of a bus connection for good (a
// leak in that library, which SDL leaves to it), and the leak checker would turn the exit
// status of an otherwise clean run into a failure. Programs without sanitizers never call
// these hooks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
