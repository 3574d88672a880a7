// The project model (`zolvane.cli.project`) is one module whose class is large; its operations are split
// between project.cpp (construction, paths, running dbt, SQL lookup, model graph, connection) and
// project_ops.cpp (command building, artifacts, node selection, project files, profiles, run SQL generation,
// the decorator factories and `DBTArgs`). project.cpp owns the module body and calls these in order.
#pragma once

#include "support/pyfunc.hpp"

#include <functional>

namespace zv::project {

// Binds `DBTArgs` into the module globals.
void define_dbt_args(py::dict g);

// Adds the operations of project_ops.cpp to the `DBTProject` class being built.
void add_operations(ClassBuilder& cls, py::dict g);

// Runs `run`, one dbt invocation of the project `self` that returns dbt's output, its standard error and its
// success first, again while it failed because a generated macro file of another run went from the project's
// macro folder as dbt read the project's files (that run ended and removed it): dbt stopped before it ran
// anything, and the next attempt no longer sees the file. At most three attempts; returns the last one's values.
py::object run_while_macro_files_go(py::dict g, py::handle self, const std::function<py::object()>& run);

}  // namespace zv::project
