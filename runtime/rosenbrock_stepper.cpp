#include "runtime/rosenbrock_stepper.h"

#include <charconv>

namespace kelvora::rosenbrock_detail {

std::string time_text(double t) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, t).ptr;
  return std::string(text, end);
}

}  // namespace kelvora::rosenbrock_detail
