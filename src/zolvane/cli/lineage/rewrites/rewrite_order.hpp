// What qualification would misread, written as what it stands for before it runs: one rewrite after another, in one
// order, each taking the tree as the rewrites before it left it. A form that another rewrite writes (a positional
// reference inside an UNNEST, a relation's own name inside its star's REPLACE, a PIVOT statement with a grouped PIVOT)
// is then read as written by that one. The order, and why each rewrite stands where it does, is the table in
// rewrite_order.cpp; a rewrite is added there with one line.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// What the rewrites read besides the tree, and what they leave.
struct Rewriting {
    py::dict g;                  // the globals of `zolvane.cli.lineage.parse`
    py::handle project_schema;   // the catalog's schema of every relation, by replaced name
    py::handle find_replace;     // the project's relation names -> their replaced names
    py::handle search_path;      // where DuckDB looks for a name without database or schema (search_path.hpp)
    py::handle dialect;
    py::handle model;        // the model's relation name, as dbt renders it
    py::handle sql;          // the text the tree was parsed from
    py::handle written_sql;  // the text `sql` was folded to lower case from (same length), or None
    py::handle spellings;    // the catalog's spellings of the names it folded (column_spellings.hpp), or None
    py::handle own_relation;  // the model's own relation as the catalog's schema keys it, or None
    py::object schema = py::none();    // the schema qualification reads: the tables the tree names, once known
    py::list unfollowed = py::list();  // the texts of what is left as written, its columns not told
    py::dict positions_over_turns = py::dict();  // positional_columns.hpp: a PIVOT's text -> those counted over it
    py::list undecided = py::list();   // relation names as written that two relations may be, not told
};

// `tree` with every rewrite done; a rewrite may put a new tree in its place.
py::object rewrite_before_qualification(Rewriting& r, py::object tree);

}  // namespace zv::lineage
