// Reading a file that another process may be writing in place at that moment: a dbt artifact, which a dbt that is
// not ours (run by hand, a `dbt` that is a shell script) writes over the old file, is read once that write is over,
// never cut. The wait is one of the command's waits (waits.hpp: seen after about a second, ended by a stop), and it
// lasts only while the writer makes progress: a writer that has not changed the file for a few seconds (stopped
// with Ctrl-Z, or holding the file open and writing nothing) is waited for no longer.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Opens `path` with `open()`, reads it with `read(file)` and returns what `read` returns, for a content read
// whole: while a process writes the file in place, or the file changed as it was read, it is read again once the
// write is over. `read` may refuse what it read (raise): when it `checks` the content that way (a JSON document
// read cut is no JSON), a file that did not change as it was read and is not refused is taken whoever holds it
// open, and the refusal of one that nobody writes passes; otherwise every read asks whether a process writes the
// file. Once the writer has left the file unchanged for a few seconds, what is there is read: when `read` refuses
// it, a TimeoutError names the file, the process and the refusal (chained).
py::object read_whole(py::handle path, const std::function<py::object()>& open,
                      const std::function<py::object(py::handle)>& read, bool checks);

}  // namespace zv::cli
