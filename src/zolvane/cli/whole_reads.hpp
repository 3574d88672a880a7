// Reading a file that another process may be writing in place at that moment: a dbt artifact, which dbt writes
// over the old file (a dbt child of another command, a dbt run by hand), is read once that write is over, never
// cut. A command that waits so says nothing of it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Opens `path` with `open()`, reads it with `read(file)` and returns what `read` returns, for a content read
// whole: while a process writes the file in place, or the file changed as it was read, it is read again once the
// write is over. `read` may refuse what it read (raise): when it `checks` the content that way (a JSON document
// read cut is no JSON), a file that nobody writes and that did not change is not looked at further, and the
// refusal of such a file passes; otherwise every read asks whether a process writes the file.
py::object read_whole(py::handle path, const std::function<py::object()>& open,
                      const std::function<py::object(py::handle)>& read, bool checks);

}  // namespace zv::cli
