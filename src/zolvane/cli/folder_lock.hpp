// One process at a time in a folder: an exclusive flock on the folder itself, for work that reads and then
// rewrites files other processes (other commands, describe workers, dbt) rewrite as well.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body` while this thread holds the lock of `folder`, and returns what it returns. The lock is released
// on every path (closing the folder releases it). A nested call for the same folder on the same thread runs
// inside the lock already held instead of waiting for itself.
py::object with_folder_lock(py::handle folder, const std::function<py::object()>& body);

// `with_folder_lock` on the folder of the project's catalog.json (created when missing, as dbt would create it):
// reading, building and rewriting the catalog happen one process at a time, so no update is lost.
py::object with_catalog_lock(py::handle proj, const std::function<py::object()>& body);

}  // namespace zv::cli
