// Text enumerations: `class Name(str, Enum)` built from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace zv {
namespace py = pybind11;

// Builds `class <name>(str, Enum)` with the given (member name, value text) pairs, in order, the way a class
// statement of the module whose globals are `g` does, and binds it there. Members pickle by reference through
// the class, which lives at `<module>.<name>`.
py::object str_enum(py::dict g, const char* name, const std::vector<std::pair<const char*, const char*>>& members);

}  // namespace zv
