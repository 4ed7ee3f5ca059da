#pragma once
// What a request sends, read as untrusted bytes, and what the server says back about it.
//
// A body is JSON of bounded nesting: deeper values would make every later walk over it
// (the conversion to TOML, copies, printing) recurse without bound. Text a message repeats
// (a path, a key, a header) is cut to a few dozen bytes on a character boundary, and every
// answer is printed as valid UTF-8, bytes that are not being replaced, so no echo of a
// request can fail to print.
//
// Example:
//   parse_request_json(R"({"pause": true})");        // {"pause": true}
//   parse_request_json(std::string(40, '[') + ...);  // ActionError: nests deeper than 32
//   echo_text("/batches/\xff");                     // "/batches/\xff", printed as U+FFFD
//   json_text({{"error", "bad \xff"}});              // {"error":"bad \ufffd"} as UTF-8

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvora::serve {

// Containers inside containers a request body may hold. The deepest value the API takes is a
// configuration's array of fault tables, five levels down; 32 leaves room for anything a
// client may reasonably send and keeps every walk over the value shallow.
inline constexpr int kMaxJsonDepth = 32;

// Longest part of a refused value a message repeats, in bytes.
inline constexpr std::size_t kLongestEcho = 60;

// The JSON value of `text`. Raises ActionError (serve/live_run.h) for text that is not JSON,
// or that nests objects and arrays deeper than kMaxJsonDepth.
nlohmann::json parse_request_json(std::string_view text);

// `text` as a message repeats it: at most kLongestEcho bytes, cut before a character that
// would not fit, and an ellipsis when cut.
std::string echo_text(std::string_view text);

// `json` printed compactly, any byte that is not UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::json& json);

}  // namespace kelvora::serve
