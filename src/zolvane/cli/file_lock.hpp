// One editor of a file at a time: an exclusive flock on the file itself. It needs no right on the file's folder
// beyond reaching the file, so it holds in a folder the user may write but not list, or only read.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body` while this process holds the lock of the file `path` (symbolic links followed), for a
// read-modify-write that may replace the file whole, and returns what `body` returns. A file replaced while this
// run waited took its lock with it: the lock is then taken on the file that stands at `path` now. A file that
// cannot be opened fails with the error of its opening, before `body` runs.
py::object with_file_lock(py::handle path, const std::function<py::object()>& body);

}  // namespace zv::cli
