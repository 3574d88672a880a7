// What qualification rewrites, noted on a model's parsed tree before it runs, for the column walk: the outputs the
// SQL leaves for the warehouse to name (an expression without alias), whose names the walk takes from the catalog,
// whether the SQL may join with USING or NATURAL, which merge the columns they compare, and whether it may turn
// columns with PIVOT or UNPIVOT.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Marks the parsed tree of a model whose SQL is the text `sql`.
void mark_before_qualification(py::handle tree, py::handle sql);

// Marks `computed`, a projection's expression put under an alias before qualification, as one the warehouse names.
void mark_unnamed(py::handle computed);

// Whether the SQL leaves the projection for the warehouse to name: marked itself (a subquery, which qualification
// names in place) or the expression qualification put under an alias.
bool marked_unnamed(py::handle projection);

// Whether a projection of a query that bears no marks is named as qualification names an unnamed one: `_col_N`,
// or the name of what it computes (CAST(x AS INT) AS x). Only a name written the same way in the SQL looks alike.
bool named_like_unnamed(py::handle projection);

// Whether the SQL of the marked tree `tree` may join with USING or NATURAL.
bool may_merge_joins(py::handle tree);

// Whether the SQL of the marked tree `tree` may hold a PIVOT or UNPIVOT.
bool may_turn(py::handle tree);

}  // namespace zv::lineage
