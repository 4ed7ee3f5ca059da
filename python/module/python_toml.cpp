#include "python/module/python_toml.h"

#include <string>

namespace py = pybind11;

namespace kelvora::python {
namespace {

std::string dotted(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

[[noreturn]] void refuse(const std::string& key, const std::string& why) {
  throw py::value_error(key + ": " + why);
}

toml::table table_of(const py::dict& dict, const std::string& where);

toml::array array_of(const py::sequence& items, const std::string& where);

// One Python value as a TOML node. bool is tested before int: in Python a bool is an int.
template <typename Insert>
void insert_value(const py::handle& value, const std::string& where, Insert&& insert) {
  if (py::isinstance<py::bool_>(value)) {
    insert(value.cast<bool>());
  } else if (py::isinstance<py::int_>(value)) {
    try {
      insert(value.cast<std::int64_t>());
    } catch (const py::cast_error&) {
      refuse(where,
             "the whole number " + py::str(value).cast<std::string>() + " does not fit in 64 bits");
    }
  } else if (py::isinstance<py::float_>(value)) {
    insert(value.cast<double>());
  } else if (py::isinstance<py::str>(value)) {
    insert(value.cast<std::string>());
  } else if (py::isinstance<py::dict>(value)) {
    insert(table_of(value.cast<py::dict>(), where));
  } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    insert(array_of(value.cast<py::sequence>(), where));
  } else {
    refuse(where, "a value of type " +
                      py::str(value.get_type().attr("__name__")).cast<std::string>() +
                      " has no configuration meaning (use bool, int, float, str, list or dict)");
  }
}

toml::table table_of(const py::dict& dict, const std::string& where) {
  toml::table table;
  for (const auto& [key, value] : dict) {
    if (!py::isinstance<py::str>(key)) {
      refuse(dotted(where, py::repr(key).cast<std::string>()), "configuration keys are strings");
    }
    const std::string name = key.cast<std::string>();
    insert_value(value, dotted(where, name), [&](auto&& node) {
      table.insert_or_assign(name, std::forward<decltype(node)>(node));
    });
  }
  return table;
}

toml::array array_of(const py::sequence& items, const std::string& where) {
  toml::array array;
  for (std::size_t i = 0; i < items.size(); ++i) {
    insert_value(items[i], where + "[" + std::to_string(i) + "]",
                 [&](auto&& node) { array.push_back(std::forward<decltype(node)>(node)); });
  }
  return array;
}

}  // namespace

toml::table toml_table(const py::dict& dict) {
  return table_of(dict, "");
}

}  // namespace kelvora::python
