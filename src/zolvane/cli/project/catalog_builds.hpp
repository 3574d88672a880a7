// dbt docs generate writes the catalog even when building it failed (an empty one, its errors listed), and a dbt
// child writes it in place: a run that does not succeed leaves the project's former catalog in place instead.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Whether the dbt words `words` (global options first) are a docs generate, which builds the catalog.
bool builds_catalog(py::handle words);

// Runs `run`, a docs generate of the project `proj` that returns a run triple, under the catalog lock (in this
// process when `in_process`, else as a dbt child). The catalog it writes stands only when the triple says it
// succeeded: otherwise the former catalog is put back, and one that was not there before goes. In this process the
// new catalog waits beside the former one until then; a dbt child rewrites it in place, so the former catalog is
// set aside first, hidden beside it, and removed once the run succeeded. A run killed outright may leave either:
// the next command that builds or reads the catalog puts a set-aside catalog back and removes the rest.
py::object building_catalog(py::handle proj, bool in_process, const std::function<py::object()>& run);

// Puts back a catalog that a docs generate killed outright had set aside, and removes the unfinished catalog files
// such runs left beside it. Run under the catalog lock.
void restore_set_aside_catalog(py::handle catalog_path);

}  // namespace zv::cli
