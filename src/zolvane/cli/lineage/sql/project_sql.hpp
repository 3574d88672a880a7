// The project's models read for a selection, as `polyparse` reads them before the per-model work: their relation
// names, the names those are replaced by, the catalog's schema of them, and their compiled SQL. `g` is always the
// globals of `zolvane.cli.lineage.parse`.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// What `polyparse` reads of the project for one selection besides the models' SQL.
struct ProjectNames {
    py::object table_dag, table_dag_with_parents;
    py::dict schema_replaced, find_replace, node_lookup, paths, node_lookup_inv;
    py::dict spellings;  // replaced relation name -> {folded column name: the catalog's name}, where they differ
    py::object dialect;
    py::object search_path = py::none();  // DuckDB's: where a relation's name is looked for (search_path.hpp)
    // The selected models whose SQL is read, in manifest order: (node id, relation name).
    std::vector<std::pair<py::object, py::object>> models;
};

// ... and the models' SQL, read in manifest order.
struct ProjectSql : ProjectNames {
    py::object errors;      // the list of the compiled-SQL lookups' records
    py::dict compiled_sql;  // relation name -> compiled SQL, or None when it was not found
};

// `ids[name] = node_id` for a relation's name (or its replaced name), which several entries may share (sources of one
// table or one file, a source of a model's table): a source never takes the place of the entry before it, so the
// model that builds a relation keeps it for what is its own (its records, its outputs).
void name_relation_node(py::dict ids, py::handle name, py::handle node_id);

inline bool is_empty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0; }

// Whether a selected model's compiled SQL is prepared: not when it is None (its lookup left a record), nor when it
// is the empty text, which is skipped without a record.
inline bool has_sql_to_prepare(py::handle sql) { return !sql.is_none() && !is_empty_text(sql); }

// `selection` is what `filter_model_graph` gave for the project's model graph (after `build_model_graph`).
ProjectNames read_project_names(py::dict g, py::handle proj, py::handle selection);
ProjectSql read_project_sql(py::dict g, py::handle proj, py::handle selection, py::handle recompile_if_necessary);

// The compiled SQL of one selected model as `polyparse` looks it up; the lookup's records go to `errors`. A Python
// model's code is not looked up: its record says that its columns are not followed, and the result is None.
py::object read_model_sql(py::handle proj, py::handle node_id, py::handle errors, py::handle recompile_if_necessary);

}  // namespace zv::lineage
