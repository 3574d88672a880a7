// The runner that the row preview, the validation and the description share: a per-model function called for
// many models, in this process or in spawned worker processes.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::preview {
namespace py = pybind11;

// Calls the per-model function that `per_model` returns once for every work item, with the project first and the
// item after it (a tuple item spread over the arguments, as the pool spreads it), and returns the results in work
// order: in this process for at most one item or on duckdb (one process owns a DuckDB file), else through
// `map(function, work)` of a pool of spawned workers (at most `proj.max_threads`) that each get their own copy of
// the project and end when this process ends, however it ends.
py::list map_per_model(py::object proj, py::object work, const std::function<py::object()>& per_model);

// The skeleton of the parallel preview operations: compile first when asked (a failed compile gives its
// envelope), pair each node id with its SQL text (one per node id, else ValueError) and the `extra` arguments,
// map the per-model function over the pairs and wrap the records' dictionaries into the success envelope.
py::object run_per_model(py::object proj, py::object node_ids, py::object compiled_sql_list, py::tuple extra,
                         py::handle recompile, py::handle defer, const std::function<py::object()>& per_model);

// The success envelope of per-model records: the `to_dict()` of each, in order, as "stdout".
py::dict records_envelope(py::handle records);

}  // namespace zv::preview
