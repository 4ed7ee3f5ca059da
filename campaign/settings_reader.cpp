#include "campaign/settings_reader.h"

#include <cmath>

#include "runtime/number_text.h"

namespace kelvora::campaign {
namespace {

const char* type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    default:
      return "a date or time";
  }
}

}  // namespace

std::string SettingsTable::key_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

int SettingsTable::line_of(std::string_view key) const {
  const toml::node* node = table_.get(key);
  const toml::source_region& where = node ? node->source() : table_.source();
  return static_cast<int>(where.begin.line);
}

void SettingsTable::fail(std::string_view key, const std::string& message) const {
  throw SettingError(key_path(key), line_of(key), message);
}

std::optional<double> SettingsTable::optional_number(std::string_view key) const {
  const toml::node* node = table_.get(key);
  if (!node) return std::nullopt;
  const std::optional<double> x = node->value<double>();
  if (!node->is_number() || !x) fail(key, std::string("must be a number, not ") + type_name(*node));
  if (!std::isfinite(*x)) fail(key, "must be a finite number, not " + num2str(*x));
  return x;
}

double SettingsTable::number(std::string_view key) const {
  const std::optional<double> x = optional_number(key);
  if (!x) fail(key, "is missing (a number is required)");
  return *x;
}

std::optional<std::string> SettingsTable::optional_text(std::string_view key) const {
  const toml::node* node = table_.get(key);
  if (!node) return std::nullopt;
  if (!node->is_string()) fail(key, std::string("must be a string, not ") + type_name(*node));
  return std::string(node->as_string()->get());
}

std::string SettingsTable::text(std::string_view key) const {
  const std::optional<std::string> s = optional_text(key);
  if (!s) fail(key, "is missing (a string is required)");
  return *s;
}

std::optional<bool> SettingsTable::optional_flag(std::string_view key) const {
  const toml::node* node = table_.get(key);
  if (!node) return std::nullopt;
  if (!node->is_boolean()) fail(key, std::string("must be true or false, not ") + type_name(*node));
  return node->as_boolean()->get();
}

std::optional<std::array<double, 2>> SettingsTable::optional_pair(std::string_view key) const {
  const toml::node* node = table_.get(key);
  if (!node) return std::nullopt;
  const toml::array* array = node->as_array();
  if (!array || array->size() != 2 || !(*array)[0].is_number() || !(*array)[1].is_number()) {
    fail(key, "must be a pair of numbers [low, high]");
  }
  const std::array<double, 2> pair = {*(*array)[0].value<double>(), *(*array)[1].value<double>()};
  if (!std::isfinite(pair[0]) || !std::isfinite(pair[1])) fail(key, "must hold finite numbers");
  return pair;
}

std::optional<std::vector<std::string>> SettingsTable::optional_texts(std::string_view key) const {
  const toml::node* node = table_.get(key);
  if (!node) return std::nullopt;
  const toml::array* array = node->as_array();
  if (!array) fail(key, std::string("must be an array of strings, not ") + type_name(*node));
  std::vector<std::string> texts;
  for (const toml::node& element : *array) {
    if (!element.is_string()) fail(key, "must hold only strings");
    texts.emplace_back(element.as_string()->get());
  }
  return texts;
}

void SettingsTable::refuse_unknown_keys(std::initializer_list<std::string_view> known) const {
  for (const auto& [key, node] : table_) {
    bool found = false;
    for (std::string_view k : known) found = found || key.str() == k;
    if (found) continue;
    std::string allowed;
    for (std::string_view k : known) allowed += (allowed.empty() ? "" : ", ") + std::string(k);
    throw SettingError(key_path(key.str()), static_cast<int>(node.source().begin.line),
                       "unknown key (allowed here: " + allowed + ")");
  }
}

}  // namespace kelvora::campaign
