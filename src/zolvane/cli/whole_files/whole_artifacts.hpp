// dbt run in this process writes the files of its target folder over the old ones, as dbt does: another command
// reading manifest.json then could read it cut, and two runs writing it at once could leave a shorter manifest
// over the tail of a longer one. For the length of such a run, dbt's modules that write and read those files
// (artifacts, partial_parse.msgpack, compiled SQL) get an `open` of their own: a file opened for writing there
// is written as a new file beside it that takes its place once dbt has closed it having written everything (a
// failure or a stop meanwhile leaves the former file whole), and one opened for reading is read whole
// (cli/whole_files/whole_reads). What dbt writes, and where, is unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body`, the call of dbt's runner, with the files of the folder `target_path` written and read whole.
py::object with_whole_artifacts(py::handle target_path, const std::function<py::object()>& body);

// Runs `body`, which runs dbt under `with_whole_artifacts`, with the file `path` held: the new file dbt writes
// there stays beside the former one when dbt closes it, and takes its place only once `keep` says so of what
// `body` returned; otherwise, or when `body` raises, it goes. A file held so is written by the run or not at all.
py::object with_file_held(py::handle path, const std::function<py::object()>& body,
                          const std::function<bool(py::handle)>& keep);

}  // namespace zv::cli
