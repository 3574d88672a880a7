// DuckDB joins a subquery of a FROM clause laterally when it reads a source listed before it there
// (`from t, (select u.v from u where u.id = t.x) s`): the LATERAL keyword is optional. sqlglot reads such a
// subquery as a derived table, for which a column of an earlier source is one it cannot resolve, and its join as one
// that keeps every row. Written as LATERAL before qualification, it is read as the explicit form is.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Rewrites in place each subquery of a FROM clause of the parsed `tree` (DuckDB's SQL) that reads a source listed
// before it in that FROM clause and not of its own (by a qualified column, or by a column without qualifier that
// none of its own relations has, as `schema` lists their columns), as a LATERAL subquery of the same alias.
void write_implicit_laterals(py::handle tree, py::handle schema);

}  // namespace zv::lineage
