// A column named like a type (`time`, `json`, `date`, ...) and read with a subscript (`time['millis']`, `json[1]`)
// is read by sqlglot's parser as a fixed-size array of that type (`TIME['millis']`), which reads no column; the
// warehouse reads an element of the column. A type stands only where one is expected: the target of a cast, a column
// definition, inside another type.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::lineage {
namespace py = pybind11;

// `tree`, parsed from `sql` in `dialect`; where it holds such a type in place of an expression, `sql` parsed again
// by `parse_tokens` from its tokens, the type's name read as a quoted name (as written: the text is folded already).
py::object with_type_named_columns(py::object tree, py::handle sql, py::handle dialect,
                                   const std::function<py::object(py::list tokens)>& parse_tokens);

}  // namespace zv::lineage
