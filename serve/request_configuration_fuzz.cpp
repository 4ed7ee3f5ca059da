// Feeds arbitrary bytes to the path from a request body to a batch configuration, as
// POST /api/runs takes it: JSON of bounded nesting, then TOML, then the configuration with
// every check it makes. Each input must give a configuration or one of the refusals the
// server answers 400; any other exception, crash, sanitizer report or stack overflow is a
// failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "campaign/config.h"
#include "campaign/settings_reader.h"
#include "runtime/run_error.h"
#include "serve/live_run.h"
#include "serve/request_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvora;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const nlohmann::json json = serve::parse_request_json(body);
    // A body's configuration, or the body itself as one, so both shapes are reached.
    const bool wrapped = json.is_object() && json.contains("configuration");
    serve::config_from_json(wrapped ? json.at("configuration") : json);
    (void)serve::json_text(json);  // every value read prints back
  } catch (const serve::ActionError&) {
  } catch (const campaign::ConfigError&) {
  } catch (const campaign::SettingError&) {
  } catch (const RunError&) {
  }
  return 0;
}
