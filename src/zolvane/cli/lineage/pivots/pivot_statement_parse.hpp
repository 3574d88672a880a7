// DuckDB's PIVOT and UNPIVOT statements in forms sqlglot's parser refuses: an IN list that names its values (`PIVOT t
// ON x IN (1 AS one, 2 two) USING sum(y)`, columns one and two), which it takes only in the IN list of PIVOT (...),
// and a statement's ORDER BY and LIMIT (`PIVOT t ON x USING sum(y) ORDER BY x LIMIT 2`), after which it expects the
// statement to end.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// `sql` parsed as `maybe_parse` parses it, or from `tokens`, its tokens in `dialect`, when they are given. Where that
// fails, it is parsed again from its tokens with each named value read as the IN list of PIVOT (...) reads it (a
// PivotAlias) and each statement with ORDER BY or LIMIT read as the query of the statement alone that they order and
// limit (SELECT * FROM (PIVOT ...) ORDER BY ...); the first failure stands when that does not help. `g`: the globals
// of `zolvane.cli.lineage.parse`.
py::object parse_pivot_statements(py::dict g, py::handle sql, py::handle dialect, py::handle tokens = py::none());

// The statements that `tokens`, the tokens of `sql` in `dialect`, hold, as `maybe_parse` gives them: the one
// statement, or a Block of them.
py::object parse_tokens(py::dict g, py::handle tokens, py::handle sql, py::handle dialect);

// A token of `type` (a TokenType) with the text `text`, made where the token `at` stands.
py::object token_at(const py::object& type, py::handle at, const char* text);

// sqlglot's Dialect of `dialect`.
py::object dialect_of(py::handle dialect);

}  // namespace zv::lineage
