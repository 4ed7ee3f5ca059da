// The Python interpreter that runs the commands the Python package does the work of
// (`kelvora fit`, `kelvora benchmark`), and how the program hands over to it.
//
// The interpreter is the one the package is installed in. The installed `kelvora` command is
// a launcher of the package (kelvora._command) that names its own interpreter in
// KELVORA_PYTHON before it starts this program; run from a build tree or a `cmake --install`
// prefix, where nothing names one, it is Debian's /usr/bin/python3, the interpreter the
// extension is built against (another python3 earlier on PATH is never picked up).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::cli {

// The environment variable that names the interpreter.
inline constexpr const char* kInterpreterVariable = "KELVORA_PYTHON";

// The interpreter used when KELVORA_PYTHON is unset or empty.
inline constexpr const char* kDefaultInterpreter = "/usr/bin/python3";

// KELVORA_PYTHON when set and not empty, else kDefaultInterpreter.
std::string python_interpreter();

// The folder that holds the package `kelvora` of the build that `executable` belongs to
// (`<bin>/../python`), or nothing when there is none there (an installed package is then
// found on the interpreter's own path).
std::optional<std::filesystem::path> package_folder(const std::filesystem::path& executable);

// Replaces this process by python_interpreter() with `arguments` (`-m kelvora.<module> ...`),
// the build's package first on PYTHONPATH when there is one. Returns 1, after saying why on
// standard error as `kelvora <command>`, only when the interpreter cannot be started.
int run_python_module(std::string_view command, std::vector<std::string> arguments);

}  // namespace kelvora::cli
