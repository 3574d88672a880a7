// The folder that generated macros are written to, made for as long as they need it: a project that had no
// macro folder is left without one. Runs in several processes may share it, each removing folders only while they
// are empty, so one run's removal can only come between another run's making the folder and its creating a file
// there: that run then makes the folder again. A folder made for generated macros is made with the sticky bit
// (mkdir gives it in the same step), so that it is known as such: the run that ends last removes it, whichever run
// made it, and a later run removes one that a killed run left empty; a user's folder is never taken for one.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace zv::dbt {
namespace py = pybind11;

// Runs `body` with `folder` present (worker processes sharing it find it made). The folders this call makes
// (`folder` and any missing parents) are removed again afterwards as far as they are empty, and so is `folder`
// when it is empty and was made for generated macros.
py::object with_macro_folder(py::handle folder, const std::function<py::object()>& body);

// Runs `create(folder)` in `folder`, making the folder and its missing parents first, and returns what it returns.
// `made` gets the folders this call made, innermost first. A `create` that fails with FileNotFoundError found the
// folder, or the file it was making there, gone (removed by another run meanwhile) and is run again.
py::object in_macro_folder(py::handle folder, std::vector<py::object>& made,
                           const std::function<py::object()>& create);

// Removes the folders of `made` (innermost first) as long as they are empty: a folder holding another run's
// file is kept, with its parents.
void remove_made_folders(const std::vector<py::object>& made);

// Removes `folder` when it is empty and was made for generated macros: at the end of a run that did not make it,
// or what a run killed outright left.
void remove_empty_macro_folder(py::handle folder);

}  // namespace zv::dbt
