// DuckDB's projections that give a set of columns, which the rewrites before qualification write as the columns they
// give: an UNNEST of a struct (struct_unnests.hpp), COLUMNS(...) and star filters (spread_columns.hpp). Until then a
// query holding one has columns that no probe of the tree can tell.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Whether the select list of the query `select` holds such a projection (an UNNEST of anything, as its type is not
// known here).
bool gives_column_set(py::handle select);

}  // namespace zv::lineage
