// A file given a new content whole: the content is written to a new hidden file beside it
// (".<name>.<clock>.zolvane.tmp", `<name>` cut short where the whole would pass the 255 bytes a file system takes),
// which then takes its place, so that a reader sees the former file or the new one, never part of one, and a failure
// or a stop meanwhile leaves the former file. The writer holds a lock (flock) on its new file from before anything
// is written to it until it has taken its place or is removed: a new file whose lock is free was left by a writer
// that ended without finishing it (killed outright), and the first write beside a file of that folder in a process
// removes such files of this user, never one that another process still writes. dbt_whole_writes.py makes and
// places every new file, for this program and for dbt alike.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// A new file being written beside the file it is to replace. Its descriptor is closed once it has taken that place
// or is removed, not before: its lock tells it from one that a writer abandoned.
struct NewFile {
    py::object fd;    // open for writing alone, its lock held by this process
    py::object path;  // in the folder of the file it is to replace
};

// Creates the new file for `final` (a path whose symbolic links are resolved): readable by its owner alone while it
// is written when it replaces a file, else with the permission bits a new file gets. Fails as `os.open` fails
// (PermissionError: a folder that takes no new file).
NewFile create_beside(py::handle final);

// Gives the new file the permission bits of `final` (when it exists) and its place; when that fails, the new file
// is removed.
void put_in_place(const NewFile& file, py::handle final);

// Removes the file `path`; one that is not there (removed by another run meanwhile) is no error.
void remove_if_present(py::handle path);

// Removes the new file.
void discard(const NewFile& file);

// Removes the new files in `folder` that their writers left (killed outright), the first time this process looks
// there, and the former catalogs (".catalog.json.<clock>.kept") that docs generates of this program's previous
// version, killed outright, set aside there.
void remove_abandoned_once(py::handle folder);

// The names of dbt_whole_writes.py (its text embedded by the build), run once in this process.
py::dict whole_writes_text();

// Makes what `write` writes to a stream opened with `mode` ("w": text, in UTF-8 as dbt reads its files; "wb":
// bytes) the whole content of the file `path` (symbolic links followed), flushed to the disk before it takes the
// place of the former file.
void replace_file(py::handle path, const char* mode, const std::function<void(py::object)>& write);

}  // namespace zv::cli
