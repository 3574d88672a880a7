// The project model (`zolvane.cli.project`) is one module whose class is large; its operations are split
// between project.cpp (construction, paths, running dbt, SQL lookup, model graph, connection) and
// project_ops.cpp (command building, artifacts, node selection, project files, profiles, run SQL generation,
// the decorator factories and `DBTArgs`). project.cpp owns the module body and calls these in order.
#pragma once

#include "support/pyfunc.hpp"

namespace zv::project {

// Binds `DBTArgs` into the module globals.
void define_dbt_args(py::dict g);

// Adds the operations of project_ops.cpp to the `DBTProject` class being built.
void add_operations(ClassBuilder& cls, py::dict g);

}  // namespace zv::project
