// DuckDB's PIVOT with a GROUP BY inside (`t PIVOT (sum(y) FOR x IN (1, 2) GROUP BY z)`, and the PIVOT statement's
// GROUP BY, written so): it groups its rows by those columns alone and gives them before its pivoted columns,
// whether it also pivots or aggregates them or not. sqlglot takes every column a PIVOT names for one it turns, so
// it would give neither the grouping columns nor any other column that passes through.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Writes each PIVOT whose GROUP BY names columns as the PIVOT without it over a query of the columns it reads: the
// grouping columns first, then the others it reads, a column it both groups by and reads under a name of its own.
// That PIVOT passes exactly the grouping columns through, in their order, and groups its rows by them, as DuckDB
// reads the first. `g`: the globals of `zolvane.cli.lineage.parse`.
void ungroup_pivots(py::dict g, py::handle tree);

}  // namespace zv::lineage
