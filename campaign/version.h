#pragma once
// The version of the kelvora program and its campaign files.

#include <string_view>

namespace kelvora::campaign {

inline constexpr std::string_view kVersion = "2.0.0";

}  // namespace kelvora::campaign
