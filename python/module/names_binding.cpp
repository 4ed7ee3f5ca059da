// The names a user sees, as the core owns them: the batch table's columns with their units,
// the `_true` columns, the input series and the fault catalogue. The Python package reads
// them from here and spells none of them again.
#include <pybind11/pybind11.h>

#include <string>

#include "campaign/columns.h"
#include "campaign/faults.h"
#include "python/module/bindings.h"

namespace py = pybind11;

namespace kelvora::python {

void bind_names(py::module_& m) {
  py::list columns, names, result_names;
  py::dict units;
  for (std::size_t c = 0; c < campaign::kBatchColumns; ++c) {
    const campaign::Column& column = campaign::kColumns[c];
    columns.append(py::make_tuple(std::string(column.name), std::string(column.unit)));
    names.append(std::string(column.name));
    if (c < campaign::kFaultColumn) result_names.append(std::string(column.name));
    units[py::str(std::string(column.name))] = std::string(column.unit);
  }
  m.attr("COLUMNS") = py::tuple(columns);
  m.attr("BATCH_COLUMNS") = py::tuple(names);
  m.attr("MEASURED_COLUMNS") = py::tuple(result_names);
  // The second label column of campaigns whose faults may overlap shares `fault`'s unit.
  units[py::str(std::string(campaign::kSecondFaultColumn))] =
      std::string(campaign::kColumns[campaign::kFaultColumn].unit);
  m.attr("column_units") = units;
  m.attr("SECOND_FAULT_COLUMN") = std::string(campaign::kSecondFaultColumn);
  m.attr("TRUE_SUFFIX") = std::string(campaign::kTrueSuffix);
  m.def(
      "true_column",
      [](const std::string& name) {
        const std::optional<std::size_t> column = campaign::measured_column(name);
        if (!column) {
          throw py::value_error(name + " is not a measured column (one of " +
                                campaign::measured_column_names() + ")");
        }
        return campaign::true_column(*column).name;
      },
      py::arg("column"), "The name of the column keeping the true values of measured `column`.");

  py::list inputs;
  for (std::string_view name : campaign::kInputSeriesNames) inputs.append(std::string(name));
  m.attr("INPUTS") = py::tuple(inputs);

  py::list catalogue;
  for (const campaign::FaultKindInfo& info : campaign::fault_catalogue()) {
    py::dict kind;
    kind["id"] = campaign::fault_id(info.kind);
    kind["kind"] = std::string(info.name);
    kind["acts_on"] = std::string(info.acts_on);
    kind["magnitude_unit"] = std::string(info.magnitude_unit);
    kind["takes_magnitude"] = info.magnitude != campaign::MagnitudeRule::kNone;
    kind["fixed_target"] = std::string(info.fixed_target);
    catalogue.append(kind);
  }
  m.attr("fault_catalogue") = py::tuple(catalogue);
}

}  // namespace kelvora::python
