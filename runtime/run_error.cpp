#include "runtime/run_error.h"

#include <cstdio>

namespace kelvora {
namespace {

// Joins the pieces of a message (appending avoids a false -Wrestrict of GCC 12 on
// chains of string concatenations).
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

}  // namespace

void error(const std::string& message) {
  throw RunError(message);
}

void undefined_variable(std::string_view name) {
  error(joined({"Undefined variable \"", name, "\": it has no value at this point."}));
}

void warning(std::string_view message) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void unassigned_output_warning(std::string_view output, std::string_view function) {
  warning(joined({"One or more output arguments not assigned during call to \"", function,
                  "\": output \"", output, "\" has no value."}));
}

}  // namespace kelvora
