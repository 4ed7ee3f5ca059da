// Feeds arbitrary bytes to the answer evaluator: every line must give a well-formed Value or
// an AnswerError naming a column inside the line (or just past its end); any other
// exception, crash, sanitizer report or stack overflow is a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/answer_evaluator.h"

namespace {

void check_value(const kelvora::Value& v) {
  if (v.is_absent()) std::abort();  // an answer always has a value, if only the empty one
  if (v.numel() != v.rows() * v.cols()) std::abort();
  if (v.numel() == 0 && !(v.rows() == 0 && v.cols() == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    check_value(kelvora::evaluate_answer(line));
  } catch (const kelvora::AnswerError& refused) {
    if (refused.column() < 1 || refused.column() > size + 1) std::abort();
  }
  return 0;
}
