#include <pybind11/pybind11.h>

#include <string>

#include "campaign/seeds.h"
#include "python/module/bindings.h"
#include "python/module/python_toml.h"
#include "sim/disturbances.h"

namespace py = pybind11;

namespace kelvora::python {

NormalGenerator batch_generator(std::optional<std::uint64_t> campaign_seed, std::uint64_t index) {
  if (!campaign_seed) return NormalGenerator();
  const std::uint64_t seed = campaign::batch_seed(*campaign_seed, index);
  return NormalGenerator(campaign::stream_seed(seed, campaign::Stream::kProcess));
}

double fault_label(const BatchConfig& config, std::size_t i) {
  return config.fault.f1 == 1 && in_fault_window(i, config.fault, config.step2) ? 1 : 0;
}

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
      .def("__repr__", [](const Configuration&) { return std::string("<kelvora configuration>"); });
}

}  // namespace kelvora::python
