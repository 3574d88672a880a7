// A user's file given a new content whole, as the same file to whoever owns and shares it: it keeps its owner,
// group and mode, every name of it (hard links) sees the new content, and a symbolic link keeps pointing at it.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// Makes the bytes `data` the whole content of the file `path` (symbolic links followed). Run it under the file's
// lock (`with_file_lock`), whose descriptor `locked` it writes through in place: it may replace the file by a new
// one.
//
// The file is replaced by a new file written beside it, so that it is never seen cut: a failure or a stop at any
// moment leaves the old file. Where a new file cannot stand for the old one, `data` is written over the file in
// place: a file of several names, which a new file would split; a folder that takes no new file; an owner or
// group this user may not give the new file. A stop, a second one too, waits until the write in place is done,
// and a write that fails (a full disk) puts the old content back first; only a crash during the write can leave
// the file cut.
void rewrite_file(py::handle path, py::handle data, py::handle locked);

}  // namespace zv::cli
