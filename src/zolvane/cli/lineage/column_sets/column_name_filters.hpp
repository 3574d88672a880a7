// Which column names DuckDB's COLUMNS(...) and its star filters (* LIKE 'x%', * SIMILAR TO '...', * GLOB '...',
// * ~ '...', and their NOT forms) select. DuckDB tests the names themselves: a regular expression matches
// anywhere in a name (RE2; Python's `re` here), LIKE, GLOB and SIMILAR TO match the whole name, a list names them,
// and a lambda is applied to each name. Only lambdas whose body compares the name with texts, or matches it against
// patterns, are evaluated; any other is not known.
//
// The names are tested as DuckDB spells them (column_spellings.hpp) and the patterns as the SQL writes them: LIKE,
// GLOB, SIMILAR TO and regular expressions tell capitals apart, ILIKE does not, and a list binds names in either
// case. Without the SQL as written (names and texts are then folded to lower case) every test ignores case.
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

// The name DuckDB gives the column `name` (spelled as DuckDB spells it) that a spread under the alias `alias` (as
// the SQL writes it) selects by `filter` (COLUMNS' argument, or the star filter): \0 is the name, \1 to \9 a group
// of the first match of the spread's regular expression in the name (empty when that group took no part or does
// not exist), \\ a backslash. Nothing when DuckDB refuses the alias: another code, or a group where the spread
// selects by no regular expression (only COLUMNS('...') and SIMILAR TO do).
std::optional<py::object> name_under_alias(py::handle alias, py::handle name, py::handle filter,
                                          py::handle written_sql);

// The star a star filter filters (a Star, or a Column of one, as `t.*`), or null when `node` is no star filter.
py::object filtered_star(py::handle node);

}  // namespace zv::lineage
