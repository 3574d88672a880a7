// Unpacking a downloaded artifacts archive into a folder: bounded in size, never outside the folder, and never
// deleting a folder's files unless a download made that folder.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cloud {
namespace py = pybind11;

// Raises NotADirectoryError when `target` exists and is no folder.
void require_folder(py::handle target);

// Unpacks the zip archive `data` into the folder `target`, with "artifacts.zip" itself beside its entries. A
// target that is missing, empty or made by an earlier download ends up holding exactly the archive's entries and
// is marked as made by a download; any other folder keeps its files, those of the archive's names replaced. The
// archive is unpacked and checked in a fresh folder beside `target` first: an archive that cannot be unpacked,
// that unpacks to more than ZOLVANE_ARTIFACTS_MAX_BYTES (2 GiB) or that expands absurdly leaves `target` as it
// was.
void unpack_into(py::handle target, py::handle data);

}  // namespace zv::cloud
