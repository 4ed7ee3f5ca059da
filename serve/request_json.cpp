#include "serve/request_json.h"

#include "serve/live_run.h"

namespace kelvora::serve {
namespace {

bool is_continuation_byte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

nlohmann::json parse_request_json(std::string_view text) {
  // The parser itself keeps its nesting on the heap; the callback stops the deep values from
  // being built, so nothing recursive ever meets them.
  bool too_deep = false;
  const nlohmann::json::parser_callback_t depth_check =
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        if (opens && depth >= kMaxJsonDepth) too_deep = true;
        return !too_deep;
      };
  nlohmann::json json = nlohmann::json::parse(text, depth_check, /*allow_exceptions=*/false);
  if (too_deep) {
    throw ActionError("the request body nests objects and arrays deeper than " +
                      std::to_string(kMaxJsonDepth) + " levels");
  }
  if (json.is_discarded()) throw ActionError("the request body is not JSON");
  return json;
}

std::string echo_text(std::string_view text) {
  if (text.size() <= kLongestEcho) return std::string(text);
  std::size_t end = kLongestEcho;
  // Back to the first byte of the character the cut falls in.
  while (end > 0 && is_continuation_byte(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string json_text(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvora::serve
