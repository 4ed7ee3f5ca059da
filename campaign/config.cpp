#include "campaign/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "campaign/config_schema.h"
#include "campaign/scenario.h"
#include "runtime/message_text.h"
#include "runtime/number_text.h"
#include "runtime/random.h"
#include "runtime/run_error.h"
#include "sim/feed_profile.h"
#include "sim/interval_limit.h"
#include "sim/prbs.h"

namespace kelvora::campaign {
namespace {

// Column where the comments of the printed configuration start.
constexpr std::size_t kCommentColumn = 34;

const char* const kHeader =
    "# Kelvora batch configuration (TOML).\n"
    "# Every key is listed with its default; a configuration file needs only the keys it\n"
    "# changes. Times in hours, temperatures in kelvin, flows in litres per hour.\n";

// "file:line", or the assignment itself for a value given with --set.
std::string where(const toml::source_region& source) {
  const std::string file = source.path ? *source.path : std::string("(configuration)");
  if (file.starts_with("--set ") || source.begin.line == 0) return file;
  return file + ":" + std::to_string(source.begin.line);
}

[[noreturn]] void refuse(const toml::source_region& source, std::string_view key,
                         const std::string& what) {
  throw ConfigError(where(source) + ": " + cut_text(key) + ": " + what);
}

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

// Longest plain decimal printed before the exponent form is preferred ("0.0001", "1e+20").
constexpr std::ptrdiff_t kLongestPlainNumber = 16;
// Below this magnitude the exponent form reads better than a run of zeros ("1e-10").
constexpr double kSmallestPlainNumber = 1e-4;

// The shortest text that reads back to the same double, kept a TOML float ("400.0").
std::string toml_number(double x) {
  char buffer[400];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed).ptr;
  if (end - buffer > kLongestPlainNumber || (x != 0 && std::abs(x) < kSmallestPlainNumber)) {
    end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
  }
  std::string text(static_cast<const char*>(buffer), end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A TOML basic string: quotes and backslashes escaped.
std::string toml_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string toml_text(const SettingValue& value) {
  if (const double* x = std::get_if<double>(&value)) return toml_number(*x);
  if (const bool* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return toml_string(std::get<std::string>(value));
}

// The value of `node` for `setting`, or a ConfigError naming what was wrong.
SettingValue checked_value(const Setting& setting, const toml::node& node, std::string_view key) {
  const std::string wanted = "must be " + allowed_text(setting);
  if (setting.rule == Rule::kBoolean) {
    if (!node.is_boolean()) refuse(node.source(), key, wanted + ", not " + type_name(node) + ".");
    return *node.value<bool>();
  }
  if (setting.rule == Rule::kChoice) {
    if (!node.is_string()) refuse(node.source(), key, wanted + ", not " + type_name(node) + ".");
    const std::string text = *node.value<std::string>();
    for (std::string_view choice : setting.choices) {
      if (choice == text) return text;
    }
    refuse(node.source(), key, wanted + ", not \"" + cut_text(text) + "\".");
  }
  if (!node.is_number()) refuse(node.source(), key, wanted + ", not " + type_name(node) + ".");
  // An integer converts to the nearest double, however large.
  const double x = node.is_integer() ? static_cast<double>(node.as_integer()->get())
                                     : node.as_floating_point()->get();
  if (!rule_allows(setting.rule, x)) refuse(node.source(), key, wanted + ", not " + num2str(x) + ".");
  return x;
}

std::string key_list(const Section& section) {
  std::string keys;
  for (const Setting& setting : section.settings) {
    keys += (keys.empty() ? "" : ", ") + std::string(setting.key);
  }
  return keys;
}

std::string table_names() {
  std::string names;
  for (const Section& section : schema()) {
    names += (names.empty() ? "" : ", ") + std::string(section.name);
  }
  return names;
}

const Section* find_section(std::string_view name) {
  for (const Section& section : schema()) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

// Where a key and its value were written. Keys and tables made by --set have no place of
// their own; the value they lead to has one.
toml::source_region source_of(const toml::key& key, const toml::node& node) {
  if (key.source().path) return key.source();
  if (node.source().path) return node.source();
  if (const toml::table* table = node.as_table(); table != nullptr && !table->empty()) {
    return source_of(table->begin()->first, table->begin()->second);
  }
  return key.source();
}

// Refuses every key of `table` that the schema does not know, and values of the wrong kind.
void check_known_keys(const toml::table& table) {
  for (auto&& [name, node] : table) {
    if (is_scenario_table(name.str())) continue;  // read by read_scenario
    const Section* section = find_section(name.str());
    if (section == nullptr) {
      refuse(source_of(name, node), name.str(),
             "unknown table; the tables are " + table_names() +
                 ", and faults, random_faults, variation, measurements, output.");
    }
    const toml::table* keys = node.as_table();
    if (keys == nullptr) {
      refuse(node.source(), name.str(), "must be a table, not " + type_name(node) + ".");
    }
    for (auto&& [key, value] : *keys) {
      const std::string full = std::string(name.str()) + "." + std::string(key.str());
      if (find_setting(name.str(), key.str()) == nullptr) {
        refuse(source_of(key, value), full,
               "unknown key; the keys of [" + std::string(name.str()) + "] are " +
                   key_list(*section) + ".");
      }
    }
  }
}

// Where a setting's value came from, for messages about rules between values.
struct Origin {
  toml::source_region source;
  std::string key;
};

Origin origin(const toml::table& table, std::string_view section, std::string_view key) {
  Origin o{{}, std::string(section) + "." + std::string(key)};
  if (const toml::node* node = table.at_path(o.key).node()) {
    o.source = node->source();
  } else {
    static const auto defaults = std::make_shared<const std::string>("(defaults)");
    o.source.path = defaults;
  }
  return o;
}

// Runs one of the batch's own rules; its RunError becomes a ConfigError at `at`.
template <typename Rule>
void batch_rule(const Origin& at, Rule rule) {
  try {
    rule();
  } catch (const RunError& e) {
    refuse(at.source, at.key, e.what());
  }
}

// An imposed input fault starts inside the batch and ends after it starts, as a [[faults]]
// window must: a window outside the batch would be recorded as imposed while it labels no
// sample. An end past the batch's end keeps the fault on to the end, as in the console.
void check_input_fault_window(const toml::table& table, const BatchConfig& batch) {
  const Fault& fault = batch.fault;
  batch_rule(origin(table, "input_fault", "start"), [&] {
    if (!(fault.start >= 0 && fault.start < batch.tt)) {
      error("start " + num2str(fault.start) + " h lies outside the batch (0 to " +
            num2str(batch.tt) + " h)");
    }
  });
  batch_rule(origin(table, "input_fault", "end"), [&] {
    if (!(fault.end > fault.start)) {
      error("end " + num2str(fault.end) + " h must lie after the start (" +
            num2str(fault.start) + " h)");
    }
  });
}

// The rules that tie values together: the console's batch rules (times, fault row, an
// interval count that fits in memory), then whether the excitation and the feed profile of
// these values can be made at all (a dry run of the same code the batch runs, so the two can
// never disagree).
void check_batch_rules(const toml::table& table, const BatchConfig& batch) {
  batch_rule(origin(table, "batch", "time"), [&] { check_simulation_time(batch.tt); });
  batch_rule(origin(table, "batch", "sampling"), [&] { check_sampling_time(batch.step2); });
  batch_rule(origin(table, "input_fault", "variable"), [&] { check_fault_row(batch.fault); });
  batch_rule(origin(table, "batch", "sampling"), [&] {
    if (batch.step2 > batch.tt) {
      error("a batch must last at least one sampling time: " + num2str(batch.tt) +
            " h is shorter than the sampling time of " + num2str(batch.step2) + " h");
    }
  });
  if (batch.fault.f1 == 1) check_input_fault_window(table, batch);
  batch_rule(origin(table, "batch", "time"),
             [&] { require_holdable_interval_count(batch.tt, batch.step2); });
  batch_rule(origin(table, "batch", "time"), [&] {
    NormalGenerator throwaway;
    try {
      prbs(batch.inputs1, excitation_span(batch), batch.step2, throwaway);
    } catch (const RunError& e) {
      error("the excitation cannot be made for this simulation and sampling time (" +
            std::string(e.what()) + ")");
    }
  });
  batch_rule(origin(table, "inputs", "feed_rate"), [&] {
    const double F0 = batch.inputs1[2];
    const double tau = 0;
    shape_feed({&F0, 1}, F0, *batch.prof, {&tau, 1});
  });
}

// The value of `setting` in a table of effective values, or its default.
SettingValue stored_value(const toml::table* values, const Setting& setting) {
  const toml::node* node = values != nullptr ? values->get(setting.key) : nullptr;
  return node != nullptr ? checked_value(setting, *node, setting.key) : setting.default_value;
}

void write_section(std::ostringstream& out, const Section& section, const toml::table* values) {
  out << "\n# " << section.comment << "\n[" << section.name << "]\n";
  for (const Setting& setting : section.settings) {
    const SettingValue value = stored_value(values, setting);
    std::string line = std::string(setting.key) + " = " + toml_text(value);
    line.resize(std::max(line.size() + 1, kCommentColumn), ' ');
    out << line << "# " << setting.comment;
    if (setting.rule == Rule::kChoice) out << "; " << allowed_text(setting);
    out << "\n";
  }
}

// What the scenario tables look like, printed commented out after the defaults (a batch has
// none unless asked). Each block is a whole configuration of its own once uncommented;
// [[faults]] and [random_faults] are the two ways of placing faults, never both.
const char* const kScenarioExamples = R"(
# Faults, variation and measurements: none by default. Uncomment a block to use it; the
# README explains every key. `kelvora faults` lists the fault kinds and their targets.

# Faults placed by hand, as many as wanted; two may overlap in time on different targets.
# [[faults]]
# kind = "sensor-bias"        # a kind of the fault catalogue
# target = "co2"              # what it acts on: a column, an input or a kinetic parameter
# start = 100.0               # h
# end = 200.0                 # h; omitted: to the end of the batch
# magnitude = 0.25            # in the kind's unit (here the column's, mmole/L)

# Random faults: each batch draws its own; beside [[faults]] only on other targets.
# [random_faults]
# probability = 0.5           # that a batch is faulty
# start = [50.0, 300.0]       # h, uniform
# duration = [20.0, 100.0]    # h, uniform; cut at the end of the batch
# [[random_faults.choices]]   # one chosen evenly per faulty batch
# kind = "feed-pump-loss"
# magnitude = [0.2, 0.8]      # uniform, in the kind's unit
# [[random_faults.choices]]
# kind = "kinetic-step"
# target = "mux"
# magnitude = [-40.0, -10.0]

# Batch-to-batch variation: values drawn per batch around the configured ones.
# [variation]
# initial.biomass = { normal = [0.0, 0.01], clip = [0.05, 0.2] }
# inputs.aeration = { uniform = [-0.5, 0.5] }
# kinetics.mux = { normal = [0.0, 0.05], relative = true }   # offset as a fraction

# Measurements as a plant's instruments would record them.
# [measurements]
# noise = true                # false: no measurement noise at all
# sd = { temperature = 0.05, ph = 0.01 }   # extra online noise, in the column's unit
# [measurements.assays.biomass]            # offline: NaN between results
# interval = 4.0              # h between samples, the first at 0 h
# delay = 1.0                 # h from sample to result
# sd = 0.05                   # the assay's own noise

# What a batch file holds beyond its 19 columns.
# [output]
# truth = true                # add <name>_true for every column measurement may change
)";

// A key as TOML writes it: bare when it can be, else quoted.
std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

// A value of a scenario table on one line: numbers in their shortest round-trip text,
// tables inline.
std::string toml_value_text(const toml::node& node) {
  if (const auto* x = node.as_floating_point()) return toml_number(x->get());
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
  if (const auto* text = node.as_string()) return toml_string(text->get());
  if (const auto* array = node.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      out += (i ? ", " : "") + toml_value_text(*array->get(i));
    }
    return out + "]";
  }
  if (const auto* table = node.as_table()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : *table) {
      out += std::string(first ? " " : ", ") + toml_key(key.str()) + " = " + toml_value_text(value);
      first = false;
    }
    return out + (first ? "}" : " }");
  }
  return toml_string("?");  // dates and times: no configuration value takes one
}

void write_table_body(std::ostringstream& out, const toml::table& table) {
  for (const auto& [key, value] : table) {
    out << toml_key(key.str()) << " = " << toml_value_text(value) << "\n";
  }
}

// The scenario tables of `values` as TOML, after the plain tables.
std::string scenario_toml(const toml::table& values) {
  std::ostringstream out;
  for (std::string_view name : kScenarioTables) {
    const toml::node* node = values.get(name);
    if (node == nullptr) continue;
    const toml::array* entries = node->as_array();
    if (entries != nullptr && entries->is_array_of_tables()) {
      for (const toml::node& entry : *entries) {
        out << "\n[[" << name << "]]\n";
        write_table_body(out, *entry.as_table());
      }
    } else if (const toml::table* table = node->as_table()) {
      out << "\n[" << name << "]\n";
      write_table_body(out, *table);
    } else {
      out << "\n" << toml_key(name) << " = " << toml_value_text(*node) << "\n";
    }
  }
  const std::string text = out.str();
  return text.empty() ? "" : "\n# Faults, variation and measurements (see the README).\n" + text;
}

// The TOML path of a key as messages name it: array entries count from 1 there
// ("faults[1].end" is the first entry's end), from 0 in a path.
std::string toml_path(std::string_view key) {
  std::string path;
  for (std::size_t at = 0; at < key.size();) {
    const std::size_t open = key.find('[', at);
    const std::size_t close = open == std::string_view::npos ? open : key.find(']', open);
    if (close == std::string_view::npos) return path + std::string(key.substr(at));
    std::size_t entry = 0;
    std::from_chars(key.data() + open + 1, key.data() + close, entry);
    path += std::string(key.substr(at, open + 1 - at)) + std::to_string(entry == 0 ? 0 : entry - 1) + "]";
    at = close + 1;
  }
  return path;
}

// The line of the setting `key` ("faults[1].end"), or of the nearest table or array entry
// that holds it when the key itself is not written (a default); 0 when none is.
int line_of(const toml::table& table, std::string_view message_key) {
  std::string key = toml_path(message_key);
  for (;;) {
    if (const toml::node* node = table.at_path(key).node()) {
      return static_cast<int>(node->source().begin.line);
    }
    const std::size_t cut = key.find_last_of(".[");
    if (cut == std::string::npos || cut == 0) return 0;
    key.resize(cut);
  }
}

// The scenario of `table`; its SettingError becomes a ConfigError at the key's line.
std::shared_ptr<const Scenario> scenario_of(const toml::table& table, const BatchConfig& batch) {
  try {
    return std::make_shared<const Scenario>(read_scenario(table, batch));
  } catch (const SettingError& e) {
    toml::source_region source = table.source();
    source.begin.line = static_cast<toml::source_index>(e.line != 0 ? e.line : line_of(table, e.key));
    refuse(source, e.key, std::string(e.what()).substr(e.key.size() + 2));
  }
}

std::string render(const toml::table* values) {
  std::ostringstream out;
  out << kHeader;
  for (const Section& section : schema()) {
    const toml::table* table = values ? values->get_as<toml::table>(section.name) : nullptr;
    write_section(out, section, table);
  }
  out << (values ? scenario_toml(*values) : std::string(kScenarioExamples));
  return out.str();
}

// The table that holds the last part of the dotted `path`, made where missing.
toml::table& parent_table(toml::table& root, std::string_view path, std::string_view assignment) {
  toml::table* table = &root;
  std::size_t start = 0;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos;
       start = dot + 1, dot = path.find('.', start)) {
    const std::string part(path.substr(start, dot - start));
    table = table->insert(part, toml::table{}).first->second.as_table();
    if (table == nullptr) {
      throw ConfigError("--set " + cut_text(assignment) + ": " +
                        cut_text(path.substr(0, dot)) + " is a value, not a table.");
    }
  }
  return *table;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

std::string defaults_toml() {
  return render(nullptr);
}

toml::table parse_toml(std::string_view text, std::string_view source_name) {
  try {
    return toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    throw ConfigError(where(e.source()) + ": " + std::string(e.description()));
  }
}

toml::table read_toml(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path.string() + ": cannot read the configuration file.");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ConfigError(path.string() + ": cannot read the configuration file.");
  return parse_toml(text.str(), path.string());
}

void apply_set(toml::table& table, std::string_view assignment) {
  const std::size_t equals = assignment.find('=');
  const std::string key = trimmed(assignment.substr(0, equals));
  if (equals == std::string_view::npos || key.empty()) {
    throw ConfigError("--set " + cut_text(assignment) +
                      ": expected KEY=VALUE with a dotted key, such as batch.time=60.");
  }
  const std::string value = trimmed(assignment.substr(equals + 1));
  const std::string source = "--set " + cut_text(assignment);
  toml::table parsed;
  try {
    parsed = toml::parse("value = " + value, source);
  } catch (const toml::parse_error&) {
    // Not a TOML value: a bare word such as on-off, taken as the string it spells.
    parsed = parse_toml("value = " + toml_string(value), source);
  }
  const std::size_t dot = key.rfind('.');
  const std::string leaf = dot == std::string::npos ? key : key.substr(dot + 1);
  parent_table(table, key, assignment).insert_or_assign(leaf, std::move(*parsed.get("value")));
}

CampaignConfig make_config(const toml::table& table) {
  check_known_keys(table);
  CampaignConfig config{blank_batch_config(), {}, nullptr};
  for (const Section& section : schema()) {
    const toml::table* given = table.get_as<toml::table>(section.name);
    toml::table effective;
    for (const Setting& setting : section.settings) {
      SettingValue value = setting.default_value;
      const toml::node* node = given ? given->get(setting.key) : nullptr;
      if (node != nullptr) {
        value = checked_value(setting, *node,
                              std::string(section.name) + "." + std::string(setting.key));
      }
      setting.apply(config.batch, value);
      std::visit([&](const auto& v) { effective.insert(setting.key, v); }, value);
    }
    config.effective.insert(section.name, std::move(effective));
  }
  check_batch_rules(table, config.batch);
  config.scenario = scenario_of(table, config.batch);
  for (std::string_view name : kScenarioTables) {
    if (const toml::node* node = table.get(name)) config.effective.insert(name, *node);
  }
  return config;
}

CampaignConfig parse_config(std::string_view text, std::string_view source_name) {
  return make_config(parse_toml(text, source_name));
}

CampaignConfig load_config(const std::filesystem::path& path) {
  return make_config(read_toml(path));
}

std::string effective_toml(const CampaignConfig& config) {
  return render(&config.effective);
}

nlohmann::json effective_json(const CampaignConfig& config) {
  nlohmann::json json = nlohmann::json::object();
  for (const Section& section : schema()) {
    nlohmann::json& table = json[std::string(section.name)];
    table = nlohmann::json::object();
    const toml::table* values = config.effective.get_as<toml::table>(section.name);
    for (const Setting& setting : section.settings) {
      const SettingValue value = stored_value(values, setting);
      std::visit([&](const auto& v) { table[std::string(setting.key)] = v; }, value);
    }
  }
  for (std::string_view name : kScenarioTables) {
    const toml::node* node = config.effective.get(name);
    if (node == nullptr) continue;
    std::ostringstream text;
    text << toml::json_formatter(toml::table{{name, *node}});
    json[std::string(name)] = nlohmann::json::parse(text.str())[std::string(name)];
  }
  return json;
}

}  // namespace kelvora::campaign
