// DuckDB's method-call syntax: `x.f(a)` is `f(x, a)`, a function called on a value (`s.upper()`, `n.add(1)`,
// `(str_split(s, ' ')).list_aggr('string_agg', ' ')`), unless `x` is the schema or database where DuckDB finds a
// function f, which it looks for first (function_places.hpp), or no column (call_receivers.hpp). sqlglot's parser
// reads every such call as a function qualified by a name, and turns each column of `x` into a bare name, which
// reads no column.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "zolvane/cli/lineage/preparation/token_edits.hpp"

namespace zv::lineage {
namespace py = pybind11;

// What the reading of a model's calls leaves out, for its records: the texts of the calls left as the parser read
// them (note_unread), and of those that may be either a schema's function or a function of a column.
struct MethodCallNotes {
    py::list unread = py::list(), undecided = py::list();

    // The records' words, one for each kind of call left out.
    py::list messages() const;
};

// Plans, in `edits`, each such call of `tree` (parsed from `edits.read()`) written as the function call; `planned`
// gets those calls, `notes` those it leaves out. `find_replace` holds the project's relations, whose databases and
// schemas may hold functions; `schema_replaced` the catalog's columns of each; `search_path` what read_search_path
// gave (with the functions the project's hooks make), or None. `g`: the globals of `zolvane.cli.lineage.parse`.
void read_method_calls(py::dict g, py::handle tree, TokenEdits& edits, py::handle find_replace,
                       py::handle schema_replaced, py::handle search_path, std::vector<py::object>& planned,
                       MethodCallNotes& notes);

// Notes in `unread` the text of a planned call left as the parser read it, where the value it is called on holds a
// name (which may have been a column: a receiver of none reads none, `current_date`).
void note_unread(py::handle call, py::handle dialect, py::list& unread);

}  // namespace zv::lineage
