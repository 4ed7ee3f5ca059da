#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "campaign/columns.h"
#include "campaign/scenario.h"
#include "python/module/bindings.h"
#include "python/module/python_toml.h"
#include "sim/plant_limits.h"

namespace py = pybind11;

namespace kelvora::python {

void bind_configuration(py::module_& m) {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const campaign::ConfigError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  m.def("defaults_toml", &campaign::defaults_toml,
        "The complete default configuration as commented TOML.");

  py::class_<Configuration>(m, "Config",
                            "A checked batch configuration: the typed batch and its complete "
                            "effective table.")
      .def_static(
          "defaults", [] { return Configuration{campaign::make_config(toml::table{})}; },
          "The default configuration.")
      .def_static(
          "from_toml",
          [](std::string_view text, std::string_view source_name) {
            return Configuration{campaign::parse_config(text, source_name)};
          },
          py::arg("text"), py::arg("source_name"),
          "Parses and checks TOML text; errors name `source_name`, the line and the key.")
      .def_static(
          "from_dict",
          [](const py::dict& dict) {
            return Configuration{campaign::make_config(toml_table(dict))};
          },
          py::arg("config"),
          "Checks a dict in the shape of the defaults; keys it leaves out keep their defaults.")
      .def(
          "toml", [](const Configuration& c) { return campaign::effective_toml(c.checked); },
          "The effective configuration as commented TOML, every key present.")
      .def_property_readonly(
          "columns",
          [](const Configuration& c) {
            return py::tuple(py::cast(
                campaign::table_column_names(campaign::truth_columns(*c.checked.scenario),
                                             c.checked.scenario->second_fault)));
          },
          "The columns of a batch table under this configuration: the 19 of every batch "
          "file, then `fault2` when two faults may act at once, then the true values the "
          "output keeps.")
      .def_property_readonly(
          "action_bounds",
          [](const Configuration& c) {
            py::list bounds;
            for (const ActionBound& b : action_bounds(c.checked.batch.plant.capacity)) {
              bounds.append(py::make_tuple(std::string(b.name), std::string(b.unit), b.low, b.high));
            }
            return py::tuple(bounds);
          },
          "The actions an agent may set, in the order of an action array, as (name, unit, low, "
          "high) with the bounds of the configuration's plant capacities. `water_flow` is "
          "signed: above 0 cold water, below 0 hot water.")
      .def("__repr__", [](const Configuration&) { return std::string("<kelvora configuration>"); });
}

}  // namespace kelvora::python
