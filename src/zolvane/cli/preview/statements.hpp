// What the row preview and the validation share: the statement text handed to a generated macro, and the
// runner that calls a per-model function for many models, in this process or in spawned worker processes.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::preview {
namespace py = pybind11;

// `statement` as literal text of a Jinja template: dbt renders the macro, and compiled SQL may well hold "{{",
// "{%" or "{#" inside its string literals, which must reach the warehouse as written.
py::str jinja_literal(py::handle statement);

// `opening`, the SQL with every line indented by `indent_sql` (looked up in `g`), a line break and `closing`.
py::str wrap_sql(py::dict g, const char* opening, py::handle sql, py::handle closing);

// The skeleton of the parallel preview operations: compile first when asked (a failed compile gives its
// envelope), pair each node id with its SQL text and the `extra` arguments, call the per-model function that
// `per_model` returns for every pair (in this process for one node or on duckdb, else in a pool of spawned
// workers with the project as shared object), and wrap the records' dictionaries into the success envelope.
py::object run_per_model(py::object proj, py::object node_ids, py::object compiled_sql_list, py::tuple extra,
                         py::handle recompile, py::handle defer, const std::function<py::object()>& per_model);

}  // namespace zv::preview
