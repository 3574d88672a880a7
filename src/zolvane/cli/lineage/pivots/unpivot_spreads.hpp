// DuckDB's COLUMNS(...) in the IN list of an UNPIVOT (`UNPIVOT (v FOR k IN (COLUMNS('y|z')))`): it selects among
// the columns of the UNPIVOT's source, not of the query, and gives that many entries of the list.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// Whether an entry of an UNPIVOT's IN list is COLUMNS(...), under an alias or not.
bool columns_entry(py::handle entry);

// The COLUMNS nodes of the IN lists of the UNPIVOTs of a query's FROM and joins, each with its UNPIVOT, in order.
// A chain of turns is not followed.
std::vector<std::pair<py::object, py::object>> unpivot_spreads(py::handle select);

// A query of `star` over the source that `pivot`, an UNPIVOT of a copy of the tree, turns, as a subquery for that
// copy's query to select: the query still reads the UNPIVOT, whose COLUMNS(...) entries give way to a column of no
// source, so that its columns stay as the queries that read it expect them. `exp` is sqlglot.exp.
py::object star_before_unpivot(py::handle exp, py::handle pivot, py::handle star);

// The IN list that holds the COLUMNS node `spread` with its entry written as the columns `names` (under the
// entry's alias, if any).
void write_unpivot_entry(py::handle exp, py::handle spread, const std::vector<py::object>& names);

}  // namespace zv::lineage
