// An output alias that a query over a PIVOT or UNPIVOT names in its WHERE, GROUP BY, HAVING, QUALIFY or a later
// projection (`select x as a ... unpivot (...) u where a > 1`). Qualification takes every column of such a query
// that names no table for one of the turn, before it looks for output aliases: `a` becomes `u.a`, a column the
// turn does not give. DuckDB reads the alias there, as it would over any other source.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Writes such references of the qualified `tree` as the expressions their aliases name, as qualification writes
// them over other sources. `schema`: the sqlglot Schema it was qualified against; without the columns of a turn's
// source, nothing is rewritten. `g`: the globals of `zolvane.cli.lineage.parse`.
void expand_alias_refs_over_turns(py::dict g, py::handle tree, py::handle schema);

}  // namespace zv::lineage
