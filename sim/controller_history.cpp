#include "sim/controller_history.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

#include "runtime/run_error.h"

namespace kelvora {

double history_at(std::span<const double> history, double index, const char* name) {
  if (!(index >= 1 && index <= static_cast<double>(history.size())) || index != std::floor(index)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Index exceeds matrix dimensions: element %.15g of \"%s\", which holds %zu "
                  "samples.",
                  index, name, history.size());
    error(text);
  }
  return history[static_cast<std::size_t>(index) - 1];
}

}  // namespace kelvora
