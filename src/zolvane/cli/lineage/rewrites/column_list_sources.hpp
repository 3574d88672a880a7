// DuckDB's alias column lists (`t AS tt(a)`), which rename the first columns of what a FROM item reads, written so
// that qualification reads them as DuckDB does. sqlglot applies a relation's list only in the query that reads the
// relation (a LATERAL subquery there sees the relation's own names), names the columns as listed, where DuckDB names
// a later column that a listed name took as it names repeated columns (`t(x, y, z) AS tt(z)`: z, y, z_1), and takes
// the list of a PIVOT's alias for none of the PIVOT's columns.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Rewrites the FROM items of every query of `tree` (DuckDB's SQL): a relation or a common table expression read under
// an alias with a column list as a derived table over it with every column listed, `(SELECT * FROM t) AS tt(z, y,
// z_1)`; a derived table's list completed so; a PIVOT's or UNPIVOT's alias list as that of a derived table over the
// turn, `(SELECT * FROM t PIVOT (...) AS p) AS p(a, b)`. The columns of a query with a star are those of its stars
// in a qualified copy of the tree. A source whose columns are not known here (a relation that `schema`, the schema
// qualification reads, does not list; a query with an unnamed column) stays as it is. `g`: the globals of
// `zolvane.cli.lineage.parse`.
void write_column_list_sources(py::dict g, py::handle tree, py::handle schema, py::handle dialect);

}  // namespace zv::lineage
