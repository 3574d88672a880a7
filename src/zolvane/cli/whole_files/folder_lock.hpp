// One process at a time in a folder, for work that reads and then rewrites files other processes (other commands,
// describe workers, dbt) rewrite as well; waited for as every lock is (file_lock.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body` while this thread holds the lock of `folder` (a flock on the folder itself), and returns what it
// returns; `doing` says what a holder does there, for the notice of a wait. A nested call for the same folder on
// the same thread runs inside the lock already held instead of waiting for itself.
py::object with_folder_lock(py::handle folder, py::handle doing, const std::function<py::object()>& body);

// `with_folder_lock` on the folder of the project's catalog.json (created when missing, as dbt would create it):
// reading, building and rewriting the catalog happen one process at a time, so no update is lost.
py::object with_catalog_lock(py::handle proj, const std::function<py::object()>& body);

// A dbt child of the project that writes in place into its target folder (`argv`: dbt's arguments, to tell
// whether it writes there at all): `body` runs it while this process holds the lock of that folder, so that two
// such children never write one file at once (a shorter manifest over the tail of a longer one). The lock is a
// file of its own in the folder, ".zolvane.lock", never removed (a lock on the folder itself would be the
// catalog's), opened for writing so that the lock holds where flock is emulated by POSIX locks (NFS); it is keyed
// on the folder's real path, so a project file replaced meanwhile (an editor's save, a checkout) changes nothing. A
// child that writes nothing there (`dbt docs serve`, `dbt debug`) neither holds nor waits; where no lock file can
// be made, dbt runs without one (and says why it cannot write there).
py::object with_target_folder_lock(py::handle target_path, py::handle argv, const std::function<py::object()>& body);

}  // namespace zv::cli
