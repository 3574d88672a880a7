// The one lock among commands that write into a dbt target folder: its catalog, which `describe` reads, changes and
// writes again while a docs generate may replace it. Every other file there is written whole by each writer and
// needs none, nor does a reader.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body` while this process holds the lock of the catalog of the project `proj` and returns what it returns:
// a docs generate (dbt builds and replaces the catalog) or a catalog read, changed and written again (describe's
// columns), so that neither loses what the other wrote. The lock is the file ".zolvane.lock" in the catalog's folder
// (empty, never removed, opened for reading and writing, as a lock needs where flock is emulated by POSIX locks,
// NFS), keyed on the folder's real path, so a project file replaced meanwhile (an editor's save, a checkout) changes
// nothing. A nested call on the same thread runs inside the lock held, a process under the holder (a zolvane that
// dbt's hook or Python model runs) goes on under it, and where no lock file can be made, `body` runs without one
// (dbt says why it cannot write there).
py::object with_catalog_written(py::handle proj, const std::function<py::object()>& body);

}  // namespace zv::cli
