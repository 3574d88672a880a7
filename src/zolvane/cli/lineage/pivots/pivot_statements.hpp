// DuckDB's PIVOT and UNPIVOT statements (PIVOT t ON c IN (...) USING agg, UNPIVOT t ON a, b INTO NAME n VALUE v)
// written as the SELECT * FROM t PIVOT (...) or UNPIVOT (...) they stand for: qualification reads those like any
// other query, and cannot read a statement that is the body of a common table expression or a derived table.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Whether an SQL text may hold a PIVOT or UNPIVOT, in any case: only then is its tree looked through.
bool mentions_pivot(py::handle sql);

// `tree` (parsed by pivot_statement_parse.hpp) with its statements written as queries, inner ones first; a statement
// with no such form (a PIVOT whose ON columns name no values) stays. `g`: the globals of `zolvane.cli.lineage.parse`.
py::object write_pivot_statements(py::dict g, py::object tree, py::handle dialect);

}  // namespace zv::lineage
