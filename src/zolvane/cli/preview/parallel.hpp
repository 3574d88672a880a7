// The runner that the row preview and the validation share: a per-model function called for many models, in
// this process or in spawned worker processes.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::preview {
namespace py = pybind11;

// The skeleton of the parallel preview operations: compile first when asked (a failed compile gives its
// envelope), pair each node id with its SQL text and the `extra` arguments, call the per-model function that
// `per_model` returns for every pair (in this process for one node or on duckdb, else in a pool of spawned
// workers with the project as shared object), and wrap the records' dictionaries into the success envelope.
py::object run_per_model(py::object proj, py::object node_ids, py::object compiled_sql_list, py::tuple extra,
                         py::handle recompile, py::handle defer, const std::function<py::object()>& per_model);

}  // namespace zv::preview
