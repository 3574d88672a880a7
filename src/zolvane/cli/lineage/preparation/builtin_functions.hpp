// The functions built into DuckDB, as the DuckDB the project's adapter runs lists them (duckdb_functions(), its
// internal entries): a schema of the project holds none of them, only the macros and functions made there.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Whether `name` (any case) is one of them. The list is asked of DuckDB once per process, when first needed.
bool built_into_duckdb(py::handle name);

}  // namespace zv::lineage
