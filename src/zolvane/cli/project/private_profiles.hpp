// The private profiles folder of a call whose dbt runs read a patched copy of the profile: the copy holds what
// those runs read and nothing more, and no folder outlives its run for good.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// The profiles document `profiles` cut down to what dbt reads for the project `proj`: the project's profile with
// its active target alone, and dbt's settings (the top-level "config") when the document has them. Other
// profiles and targets, and the passwords they hold, stay out of the copy.
py::object profiles_of_the_project(py::handle proj, py::handle profiles);

// Runs `run(folder)` with a new private folder in the system's temporary folder, removed with what it holds when
// `run` returns or raises, or when the process must end at once. The run holds a lock on its folder until then and
// marks it as a run's: before it makes its own, each run removes the folders that runs of this user killed
// outright left (this user's, with the mark, their lock free), and no other folder.
py::object with_private_profiles_folder(const std::function<py::object(py::handle folder)>& run);

}  // namespace zv::cli
