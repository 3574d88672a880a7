// The relation names of a project replaced by single identifiers before a model's SQL is parsed: the dots of a
// name become a marker, so that sqlglot reads each relation as one table of the catalog's schema.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace zv::lineage {
namespace py = pybind11;

// Stands for the dots of a replaced relation name.
inline constexpr const char* kRelationMarker = "_____";

// One identifier per relation name, by the dialect's rule; a null object for a dialect without a rule.
py::object replaced_relation_name(const std::string& dialect, py::handle relation_name);

// Whether a relation name, as the project writes it or replaced, reads a file: dbt-duckdb renders a source read from
// its external location as a table function call or a quoted path (`read_csv('f.csv', ...)`, `'data/f.parquet'`).
// Its columns are known where the catalog lists them, else only as the queries read them.
bool reads_a_file(std::string_view name);

// The name DuckDB gives such a file read without an alias, from its replaced name: a table function's is the
// function's (`read_csv`), a path's the file's name up to its first dot (`data/f.csv.gz`: `f`), or the whole path
// where it holds a pattern (`data/*.parquet`).
std::string file_binding_name(std::string_view replaced);

// `sql` with every relation name of `find_replace` (relation name -> its identifier) replaced, in one pass that
// prefers the longest name starting at a position (so a name that is a prefix of another cannot break the longer
// one). An identifier that would not read as one name unquoted (a hyphen, a blank, a leading digit: `my-db`,
// `Orders 2023`, `2024sales`) is written between `quote`s, the dialect's quote for names.
py::str replace_relation_names(py::dict find_replace, py::handle sql, char quote);

}  // namespace zv::lineage
