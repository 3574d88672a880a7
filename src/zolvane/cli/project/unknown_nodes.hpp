// Requested node ids that the project's manifest does not know, and the record each of them gets.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// The ids of `node_ids` that the loaded manifest holds neither as a node nor as a source, each once, in the
// order given.
py::list unknown_node_ids(py::handle proj, py::handle node_ids);

// The record of a requested id the manifest does not know: a FILE_NOT_FOUND `ZolvaneCliError`
// "Node not found: <id>" in the project's dialect.
py::object node_not_found(py::handle proj, py::handle node_id);

}  // namespace zv::cli
