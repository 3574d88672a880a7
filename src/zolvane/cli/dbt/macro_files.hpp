// Generated macro files that tell whether the run that made them goes on: the run holds an advisory lock (flock)
// on its file from before it writes the macro until after it has removed the file, so a file whose lock can be
// taken was left by a run that has ended (killed outright, say), and a later run removes it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::dbt {
namespace py = pybind11;

// Removes the file `path`; one that is not there (removed by another run meanwhile) is no error.
void remove_if_present(py::handle path);

// Creates the file `path` (it must not exist yet), writes `text` to it in UTF-8 and runs `body` while this run
// holds the file's lock; the file is removed however `body` ends.
py::object with_macro_file(py::handle path, py::handle text, const std::function<py::object()>& body);

// Removes the generated macro files (a prefix, "_", the clock reading, ".zolvane.sql") in `folder` whose runs
// have ended; the files of runs still going on, in this process or another, stay.
void remove_macro_files_of_ended_runs(py::handle folder);

}  // namespace zv::dbt
