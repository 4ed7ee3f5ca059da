#include "present/figure_module.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include "runtime/run_error.h"

namespace kelvora {
namespace {

std::filesystem::path executable_folder() {
  std::error_code failure;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", failure);
  return failure ? std::filesystem::path{} : executable.parent_path();
}

// Loads the module `file` and answers the table its entry `entry_name` returns.
template <class Table>
const Table* load(const char* file, const char* entry_name) {
  const std::filesystem::path path = executable_folder() / file;
  // Loaded once and kept until the process ends: the figure stack's own caches live there.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error("Cannot load the figure module " + path.string() + ": " +
          (reason ? reason : "unknown reason") + ".");
  }
  using Entry = const Table* (*)();
  const auto entry = reinterpret_cast<Entry>(dlsym(handle, entry_name));
  if (entry == nullptr) {
    error("The figure module " + path.string() + " has no entry " + entry_name + ".");
  }
  return entry();
}

// The process's loaded modules, each set once under the mutex. A mutex rather than a
// once-flag: a failed load raises its error out of the loading call, and an exception leaving
// std::call_once ends the process in a program that carries its own C++ run-time.
std::mutex loading;
std::atomic<const FigureModule*> files_loaded = nullptr;
std::atomic<const FigureWindowModule*> windows_loaded = nullptr;

template <class Table>
const Table& loaded_once(std::atomic<const Table*>& loaded, const char* file,
                         const char* entry_name) {
  std::lock_guard<std::mutex> lock(loading);
  if (loaded.load() == nullptr) loaded.store(load<Table>(file, entry_name));
  return *loaded.load();
}

}  // namespace

const FigureModule& figure_module() {
  return loaded_once(files_loaded, kFigureModuleFile, kFigureModuleEntry);
}

const FigureWindowModule& figure_window_module() {
  return loaded_once(windows_loaded, kFigureWindowModuleFile, kFigureWindowModuleEntry);
}

bool figure_module_loaded() {
  return files_loaded != nullptr;
}

bool figure_window_module_loaded() {
  return windows_loaded != nullptr;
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
