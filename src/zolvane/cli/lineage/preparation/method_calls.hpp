// DuckDB's method-call syntax: `x.f(a)` is `f(x, a)`, a function called on a value (`s.upper()`, `n.add(1)`,
// `(str_split(s, ' ')).list_aggr('string_agg', ' ')`), unless `x` is the schema or database where DuckDB finds a
// function f (call_receivers.hpp tells a column from such a name). sqlglot's parser reads every such call as a
// function qualified by a name, and turns each column of `x` into a bare name, which reads no column.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "zolvane/cli/lineage/preparation/token_edits.hpp"

namespace zv::lineage {
namespace py = pybind11;

// Plans, in `edits`, each such call of `tree` (parsed from `edits.read()`) written as the function call; `planned`
// gets those calls, `unread` the texts of those whose tokens cannot be told apart (note_unread). `find_replace` holds
// the project's relations, whose databases and schemas may hold functions; `schema_replaced` the catalog's columns
// of each. `g`: the globals of `zolvane.cli.lineage.parse`.
void read_method_calls(py::dict g, py::handle tree, TokenEdits& edits, py::handle find_replace,
                       py::handle schema_replaced, std::vector<py::object>& planned, py::list& unread);

// Notes in `unread` the text of a planned call left as the parser read it, where the value it is called on holds a
// name (which may have been a column: a receiver of none reads none, `current_date`).
void note_unread(py::handle call, py::handle dialect, py::list& unread);

// The record's words for method calls that are left as sqlglot read them (their texts).
py::str unread_method_calls_message(py::handle texts);

}  // namespace zv::lineage
