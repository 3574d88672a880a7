// Python's builtins by name (`str`, `print`, `open`, ...), as a module body or a function body reaches them.
#pragma once

#include <pybind11/pybind11.h>

#include "support/with_block.hpp"

namespace zv {
namespace py = pybind11;

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// A text file in UTF-8, whatever the locale says: dbt reads and writes its files (SQL, YAML, macros) so.
inline py::object open_utf8(py::handle path, const char* mode) {
    return builtin("open")(path, mode, py::arg("encoding") = "utf-8");
}

// The whole content of the file `path` as bytes; the file is closed on every path.
inline py::object read_bytes(py::handle path) {
    return with_block(builtin("open")(path, "rb"), [](py::object f) { return f.attr("read")(); });
}

// Writes the bytes `data` as the whole content of the file `path`.
inline void write_bytes(py::handle path, py::handle data) {
    with_block(builtin("open")(path, "wb"), [&](py::object f) { return f.attr("write")(data); });
}

}  // namespace zv
