// A model's query as sqlglot's parser reads it, with the forms of the warehouse's SQL that the parser refuses or
// misreads read as the warehouse reads them: DuckDB's PIVOT statement forms (pivot_statement_parse.hpp), columns
// named like types read with a subscript (type_named_columns.hpp) and DuckDB's functions called on a value
// (method_calls.hpp). The last two are edits of the text's tokens, which are then parsed once more.
#pragma once

#include <pybind11/pybind11.h>

#include "zolvane/cli/lineage/preparation/method_calls.hpp"

namespace zv::lineage {
namespace py = pybind11;

// The tree of the model's text `sql` (folded and with its relation names replaced) in `dialect`; `notes` gets the
// calls on a value that it leaves out (method_calls.hpp). `g`: the globals of `zolvane.cli.lineage.parse`;
// `find_replace`: the project's relation names and their replaced names; `schema_replaced`: the catalog's columns
// of each, by replaced name; `search_path`: what read_search_path gave, or None.
py::object parse_query(py::dict g, py::handle sql, py::handle dialect, py::handle find_replace,
                       py::handle schema_replaced, py::handle search_path, MethodCallNotes& notes);

}  // namespace zv::lineage
