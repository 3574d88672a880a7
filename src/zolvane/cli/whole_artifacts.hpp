// dbt run in this process writes the files of its target folder over the old ones, as dbt does: another command
// reading manifest.json then could read it cut, and two runs writing it at once could leave a shorter manifest
// over the tail of a longer one. For the length of such a run, dbt's modules that write and read those files
// (artifacts, partial_parse.msgpack, compiled SQL) get an `open` of their own: a file opened for writing there
// is written as a new file beside it that takes its place once dbt has closed it having written everything (a
// failure or a stop meanwhile leaves the former file whole), and one opened for reading is read whole
// (cli/whole_reads). What dbt writes, and where, is unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body`, the call of dbt's runner, with the files of the folder `target_path` written and read whole.
py::object with_whole_artifacts(py::handle target_path, const std::function<py::object()>& body);

}  // namespace zv::cli
