// A list literal read at a constant index (`[x, y][2]`) is the element at that place: DuckDB computes it from that
// element alone. An index DuckDB computes may pick any of them.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace zv::lineage {
namespace py = pybind11;

// The element `node` picks when it reads a list literal at a constant index, None when that index picks none (DuckDB
// gives NULL), nullopt when `node` is no such read.
std::optional<py::object> picked_list_element(py::handle node);

}  // namespace zv::lineage
