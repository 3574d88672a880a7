// DuckDB's COLUMNS(...) unpacked into the arguments of a function or the items of a list
// (`coalesce(*COLUMNS(['y', 'z']))`, `[*COLUMNS('y|z')]`): the columns it selects stand there as that many
// arguments, in one expression, where a plain COLUMNS(...) makes one expression per column.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// Whether the COLUMNS node `columns` is unpacked (*COLUMNS(...)).
bool unpacked(py::handle columns);

// Whether an unpacked COLUMNS node stands where arguments can take its place: an item of its parent's list of
// arguments, or the first argument of a function whose further arguments are a list (COALESCE, GREATEST).
bool unpacks_into_arguments(py::handle columns);

// Writes the unpacked COLUMNS node `columns` (unpacks_into_arguments) as copies of `values`, in order.
void unpack_into_arguments(py::handle columns, const std::vector<py::object>& values);

}  // namespace zv::lineage
