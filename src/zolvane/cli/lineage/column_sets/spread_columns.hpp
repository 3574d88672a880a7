// DuckDB's projections that give a set of columns, written before qualification as the columns they give:
// COLUMNS(...) inside an expression (a pattern, a list of names, a lambda over the names, or a star with EXCLUDE,
// REPLACE or RENAME) and a star filter (* LIKE 'x%', * SIMILAR TO '...', * GLOB '...', * ~ '...'). Left as they
// are, qualification names each such projection as one column, expands a star over it into that one column and
// refuses a reference to a column it gives; the column walk would see one column reading nothing.
//
// Each projection becomes one projection per column, named as DuckDB names it: the alias when there is one, its
// backslash codes replaced (AS 'year_\1': \0 the column's name, \1 .. \9 a group of the pattern's match; DuckDB
// repeats a plain alias, and the walk names repeats x_1, ...), else the column's own name, also around an
// expression (max(COLUMNS(*)) gives x, y, ...): those are marked as named by the warehouse, so a catalog that names
// them otherwise wins. A WHERE condition that holds COLUMNS(...) becomes the AND of the condition over each column,
// as DuckDB reads it, and COLUMNS(...) in the IN list of an UNPIVOT the columns it selects of the UNPIVOT's source.
// The columns a star gives are taken from sqlglot's own expansion of that star, and tested by their names as DuckDB
// spells them (column_spellings.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Whether an SQL text may hold such projections or entries, in any case: only then is its tree looked through.
bool mentions_spread(py::handle sql);

// Rewrites `tree` in place. What cannot be followed (a lambda this side cannot evaluate, COLUMNS over the columns of
// another that cannot) stays as written and is marked; the texts of those expressions are returned. `g`: the
// globals of `zolvane.cli.lineage.parse`; `schema`: the schema qualification reads; `written_sql`: the text the
// tree's SQL was folded to lower case from (same length), or None; `spellings`: the catalog's spellings of the
// names it folded (column_spellings.hpp), or None.
py::list spread_columns(py::dict g, py::handle tree, py::handle schema, py::handle dialect, py::handle written_sql,
                        py::handle spellings);

// The message of the record of a model whose spread projections `texts` (spread_columns) are not followed.
py::str unfollowed_spread_message(py::handle texts);

// Whether the tree holds a projection that spread_columns left as written, and whether `projection` (of the
// qualified tree) is one: its columns are not known, so it gives no output the walk can name.
bool holds_unfollowed_spread(py::handle tree);
bool unfollowed_spread(py::handle projection);

}  // namespace zv::lineage
