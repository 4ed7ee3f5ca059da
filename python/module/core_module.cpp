// The extension module `kelvora._core`: the batch core seen from Python.
#include <pybind11/pybind11.h>

#include <string>

#include "campaign/version.h"
#include "python/module/bindings.h"

// Fills in the Python module when it is first imported: sets its docstring and version, then
// passes the same module object to each bind function in turn. A C++ exception thrown on the way
// surfaces as an ImportError.
PYBIND11_MODULE(_core, m) {
  m.doc() = "The Kelvora batch core: configurations, whole batches and the stepped batch.";
  m.attr("__version__") = std::string(kelvora::campaign::kVersion);
  kelvora::python::bind_names(m);
  kelvora::python::bind_configuration(m);
  kelvora::python::bind_batches(m);
  kelvora::python::bind_campaign(m);
  kelvora::python::bind_stepper(m);
  kelvora::python::bind_readers(m);
  kelvora::python::bind_vector(m);
  kelvora::python::bind_pack(m);
  kelvora::python::bind_fit(m);
  kelvora::python::bind_plot(m);
}
