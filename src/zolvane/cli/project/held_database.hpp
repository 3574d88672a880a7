// A DuckDB database file that another process holds: dbt says so only in DuckDB's words, deep in its output.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// The reason `reason` that a dbt run gave for failing, told plainly when it is DuckDB's refusal of a database file
// that another process holds ("another process holds the database file "<path>": <program> (PID <n>)", the
// process as DuckDB names it); any other reason as it is.
py::object told_held_database(py::handle reason);

}  // namespace zv::cli
