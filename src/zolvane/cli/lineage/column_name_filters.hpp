// Which column names DuckDB's COLUMNS(...) and its star filters (* LIKE 'x%', * SIMILAR TO '...', * GLOB '...',
// * ~ '...', and their NOT forms) select. DuckDB tests the names themselves: a regular expression matches
// anywhere in a name (RE2; Python's `re` here), LIKE, GLOB and SIMILAR TO match the whole name, a list names them,
// and a lambda is applied to each name. Only lambdas whose body compares the name with texts, or matches it against
// patterns, are evaluated; any other is not known.
//
// The preparation has folded the SQL and the catalog's names to lower case, so a pattern's letters match names of
// either case; a regular expression's escapes (\D, \S, ...) keep the meaning they have in the text as written.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// For each of `names`, whether COLUMNS(`argument`) selects it, where the argument is a pattern, a list of names or a
// lambda (a star selects as the star does and is no argument here); nothing when that cannot be told.
// `written_sql`: the text the tree's SQL was folded from, of the same length, or None.
std::optional<std::vector<bool>> selected_by_columns(py::handle argument, const std::vector<py::object>& names,
                                                     py::handle written_sql);

// For each of `names`, whether the star filter `filter` (a node whose subject is the star `star`) selects it;
// nothing when that cannot be told.
std::optional<std::vector<bool>> selected_by_star_filter(py::handle filter, py::handle star,
                                                         const std::vector<py::object>& names,
                                                         py::handle written_sql);

// The star a star filter filters (a Star, or a Column of one, as `t.*`), or null when `node` is no star filter.
py::object filtered_star(py::handle node);

}  // namespace zv::lineage
