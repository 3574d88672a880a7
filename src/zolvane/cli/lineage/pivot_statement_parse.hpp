// DuckDB's PIVOT statements in a form sqlglot's parser refuses: an IN list that names its values (`PIVOT t ON x IN
// (1 AS one, 2 two) USING sum(y)`, columns one and two), which it takes only in the IN list of PIVOT (...).
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// `sql` parsed as `maybe_parse` parses it. Where that fails and a PIVOT statement names values, it is parsed again
// with each named value read as the IN list of PIVOT (...) reads it (a PivotAlias); the first failure stands when
// that does not help. `g`: the globals of `zolvane.cli.lineage.parse`.
py::object parse_pivot_statements(py::dict g, py::handle sql, py::handle dialect);

}  // namespace zv::lineage
