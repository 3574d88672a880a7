// Python's builtins by name (`str`, `print`, `open`, ...), as a module body or a function body reaches them.
#pragma once

#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

}  // namespace zv
