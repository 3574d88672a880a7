// A column named like a type (`time`, `json`, `date`, ...) and read with a subscript (`time['millis']`, `json[1]`)
// is read by sqlglot's parser as a fixed-size array of that type (`TIME['millis']`), which reads no column; the
// warehouse reads an element of the column. A type stands only where one is expected: the target of a cast, a column
// definition, inside another type. DuckDB reads a column so before a subscript after `list`, and after `array` quoted
// or qualified (bare, `array[1]` builds a list), where the parser builds a list (`list[1]`, `p.array[1]`); and
// before a subscript after `interval` and `map`, and before a dot after `map`, where the parser reads an interval
// (`interval['h']`) or refuses the text (`map['a']`, `map.map_keys()`).
#pragma once

#include <pybind11/pybind11.h>

#include "zolvane/cli/lineage/preparation/token_edits.hpp"

namespace zv::lineage {
namespace py = pybind11;

// Plans, in `edits`, each such name of `tree` (parsed from `edits.read()`) read as a quoted name (as written: the text
// is folded already), in parentheses where the parser would still build a list from its subscript.
void read_type_named_columns(py::handle tree, TokenEdits& edits);

// DuckDB: plans, in `edits`, each `map` or `interval` so read as a quoted name, before the text is first parsed;
// whether there was one.
bool read_subscripted_keywords(TokenEdits& edits);

}  // namespace zv::lineage
