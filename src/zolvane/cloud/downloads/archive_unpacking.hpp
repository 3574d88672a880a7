// Unpacking a downloaded artifacts archive into a folder: bounded in size, never outside the folder, and all or
// nothing.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cloud {
namespace py = pybind11;

// Raises NotADirectoryError when `target` exists and is no folder.
void require_folder(py::handle target);

// Unpacks the zip file `archive` into the folder `target`: files of the archive's names are replaced, every other
// file stays. Members named by an absolute path or with a ".." step are skipped, and so is one named like the
// archive itself, which keeps its place. The archive is unpacked and checked in a fresh folder beside `target`
// first: one that is no zip file (shutil.ReadError, as shutil's unpacking raises), that unpacks to more than
// `limit` bytes or that expands absurdly raises and writes no member.
void unpack_into(py::handle target, py::handle archive, long long limit);

}  // namespace zv::cloud
