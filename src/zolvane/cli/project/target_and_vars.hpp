// Whether the target and the vars a dbt command is given can change the SQL dbt compiles for a project.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// Whether a compile of the node `node_id` with the profile's default target and no vars may give other SQL than
// one with the target and vars the project was built with: the project's profile has more than one target (or
// cannot be read), or the project's Jinja reads a var (`var(...)`, `var.has_var(...)`) anywhere dbt renders it:
// the code of its nodes and macros as the manifest holds it (its packages' too) and the node's file as it is now,
// the YAML files that define them (each package's `dbt_project.yml`, properties, sources), the profile. A word
// that only looks like such a read counts as one.
bool target_or_vars_can_change_sql(py::handle project, py::handle node_id);

}  // namespace zv::cli
