// DuckDB's positional references: #n is the n-th column of its query's FROM clause, the columns of its sources one
// after another in the order they are listed (a USING join's columns counted on both sides), wherever the query
// writes it: a projection #n is named as that column, and a clause reads it. sqlglot keeps #n as written, a column
// of no source that it names _col_N.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Whether an SQL text may hold a positional reference: only then is its tree looked through.
bool mentions_positions(py::handle sql);

// Which references a call writes: those whose FROM clause's columns are known before the sets of columns are written
// (column_sets.hpp), or all that are left.
enum class Positions { BEFORE_SETS, ALL };

// Rewrites, before qualification, each positional reference of `tree` (DuckDB's SQL) as the column it reads, taken
// from sqlglot's expansion of the stars of its query's sources in a qualified copy of the tree; a projection keeps
// the column's name; a derived table or a turn without a name among its sources is given one. Those whose columns
// cannot be told (a source of columns nothing lists, a chain of turns, a position past the last column) stay as
// written: with `ALL` their texts are returned, those counted over a PIVOT whose data names its columns in
// `over_turns` instead (the PIVOT's text -> their texts), when it is given. With `BEFORE_SETS` a query that reads one
// giving a set of columns still to be written stays as well, for a later call, and nothing is returned. `g`: the
// globals of `zolvane.cli.lineage.parse`; `schema`: the schema qualification reads.
py::list write_positional_columns(py::dict g, py::handle tree, py::handle schema, py::handle dialect,
                                  Positions which, py::dict* over_turns = nullptr);

// The record's words for the references `references` (texts) counted over the PIVOT `turn` (its text).
py::str positions_over_turn_message(py::handle turn, py::handle references);

}  // namespace zv::lineage
