// Python's builtins by name (`str`, `print`, `open`, ...), as a module body or a function body reaches them.
#pragma once

#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// A text file in UTF-8, whatever the locale says: dbt reads and writes its files (SQL, YAML, macros) so.
inline py::object open_utf8(py::handle path, const char* mode) {
    return builtin("open")(path, mode, py::arg("encoding") = "utf-8");
}

}  // namespace zv
