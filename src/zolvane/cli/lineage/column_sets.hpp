// DuckDB's projections that give a set of columns, written before qualification as the columns they give: an
// UNNEST of a struct (struct_unnests.hpp), then COLUMNS(...) and star filters (spread_columns.hpp), which may select
// among the fields the first gives.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Rewrites `tree`, parsed from `sql`, in place; returns the texts of the COLUMNS(...) and star filters it leaves as
// written (spread_columns). The other arguments are spread_columns'.
py::list write_column_sets(py::dict g, py::handle tree, py::handle schema, py::handle dialect, py::handle sql,
                           py::handle written_sql, py::handle spellings);

}  // namespace zv::lineage
