// Column names as DuckDB gives them where a list of columns repeats one: a later `x` becomes `x_1`, or the next
// `x_<n>` not taken yet, as it names the columns of a table, a view, a subquery or a source under an alias's column
// list. (The preparation has folded the text to one case.)
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// `names` renamed so; `names` itself when none repeats.
py::list warehouse_names(py::list names);

}  // namespace zv::lineage
