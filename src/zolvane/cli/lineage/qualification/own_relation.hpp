// A model that reads its own relation (an incremental model's `{{ this }}`) reads the table its SQL makes. The
// catalog may list that table as it stood before the SQL gained a column, and a name read from it would then be
// taken for another source's (a column of the enclosing query, in a subquery), where the SQL shows it read from
// the model itself; the walk's record tells that the catalog and the SQL differ.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// `filtered`, the catalog's columns of the relations `tree` (parsed from `sql`) reads, with the names the model's
// root query gives added to those of its own relation `own` (its replaced name, as the schema keys it) where the
// catalog lacks them, after the catalog's, of a type not known. The names a star gives are those a qualified copy
// of the tree gives there. The catalog may lack the relation altogether (dbt-duckdb lists nothing of an attached
// database): it then has the query's names alone. `filtered` itself when the tree does not read `own` or the
// catalog lists every name. `g`: the globals of `zolvane.cli.lineage.parse`.
py::object with_own_outputs(py::dict g, py::handle filtered, py::handle own, py::handle tree, py::handle sql,
                            py::handle dialect);

}  // namespace zv::lineage
