// The one lock of the writers of a dbt target folder: dbt children that write there, dbt in a command's process and
// the rewrites of its catalog. They take it before anything else and hold it to the end of what they write, one
// process after the other: a read, changed and written again (the catalog), is never lost to another writer, and dbt
// runs of one folder never mix their files. Readers take none: every writer of ours writes its files whole.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body` while this process holds the lock of the target folder `target_path` and returns what it returns. The
// lock is the file ".zolvane.lock" in the folder (empty, never removed, opened for reading and writing, as a lock
// needs where flock is emulated by POSIX locks, NFS), keyed on the folder's real path, so a project file replaced
// meanwhile (an editor's save, a checkout) changes nothing. A nested call on the same thread runs inside the lock
// held, a process under the holder (a zolvane that dbt's hook or Python model runs) goes on under it, and where no
// lock file can be made, `body` runs without one (dbt says why it cannot write there).
py::object with_target_folder_lock(py::handle target_path, const std::function<py::object()>& body);

// `with_target_folder_lock` on the folder of the project `proj`'s catalog.json: a catalog read, changed and written
// again (describe's columns) is one writer's from the read to the write.
py::object with_catalog_written(py::handle proj, const std::function<py::object()>& body);

}  // namespace zv::cli
