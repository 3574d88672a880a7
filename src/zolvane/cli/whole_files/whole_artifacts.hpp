// dbt writes the files of its target folder over the old ones: another command reading manifest.json then could
// read it cut, and a stop could leave it so. dbt_whole_writes.py (its text embedded by the build) has dbt's modules
// that open those files write each as a new file beside it that takes its place once dbt has closed it having
// written everything, and keeps the catalog back until dbt's verdict. The same text does it for dbt in this process
// and for a dbt child that is a Python program; a dbt that is not (a shell script) writes in place. The same text
// has dbt take the lock of a DuckDB database file as it first opens it (cli/whole_files/database_lock).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body`, the call of dbt's runner, with the files of the folder `target_path` written whole and read whole
// (cli/whole_files/whole_reads: a hand-run dbt may be rewriting one in place) and the database file dbt opens held
// until it returns; the catalog dbt wrote takes its place when `succeeded` says so of what `body` returned.
py::object with_whole_artifacts(py::handle target_path, const std::function<py::object()>& body,
                                const std::function<bool(py::handle)>& succeeded);

// dbt's command line `argv` (its program first) for a child writing into `target_path`: when the program is a
// Python script, its interpreter runs it under dbt_whole_writes.py, dbt's exit status is the verdict on the catalog,
// and the child asks for the database file's lock on `channel` (`DatabaseRequests`); None where dbt runs as plain
// dbt (no target folder, or a program that is no Python script its interpreter can run so). What such runs killed
// outright left in the folder is removed first.
py::object dbt_child_command(py::handle argv, py::handle target_path, py::handle channel);

}  // namespace zv::cli
