/*
 * Defines the two entry points project_ops.hpp declares for building the module.
 */
#include "zolvane/cli/project_ops.hpp"

namespace zv::project {

void define_dbt_args(py::dict g) {}

void add_operations(ClassBuilder& cls, py::dict g) {}

}  // namespace zv::project
