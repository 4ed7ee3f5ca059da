#pragma once
// A configuration given as a Python dict, turned into the TOML table the configuration
// reader checks, so a dict and a TOML file go through the same validation.

#include <pybind11/pybind11.h>

#include <toml++/toml.h>

namespace kelvora::python {

// The table of `dict`: nested dicts become tables, lists and tuples arrays, and bool, int,
// float and str the TOML value of the same type. A key that is not a str, an int beyond 64
// bits, or a value of another type raises ValueError naming the dotted key.
toml::table toml_table(const pybind11::dict& dict);

}  // namespace kelvora::python
