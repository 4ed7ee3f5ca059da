#include "runtime/run_error.h"

#include <cstdio>

namespace kelvora {

void error(const std::string& message) { throw RunError(message); }

void undefined_variable(std::string_view name) {
  error("Undefined variable \"" + std::string(name) + "\": it has no value at this point.");
}

void warning(std::string_view message) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void unassigned_output_warning(std::string_view output, std::string_view function) {
  warning("One or more output arguments not assigned during call to \"" + std::string(function) +
          "\": output \"" + std::string(output) + "\" has no value.");
}

}  // namespace kelvora
