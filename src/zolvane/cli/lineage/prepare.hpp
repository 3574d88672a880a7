// The SQL preparation of `zolvane.cli.lineage.parse` as the rest of the lineage uses it from C++: the project's
// models read for a selection (what `polyparse` does before the per-model work) and the preparation of one model
// (what `process_sql_item` does). `polyparse` and `process_sql_item` are built from these; the lineage over worker
// processes calls them directly. `g` is always the globals of `zolvane.cli.lineage.parse`.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// The globals of `zolvane.cli.lineage.parse`.
py::dict parse_globals();

// What `polyparse` reads of the project for one selection besides the models' SQL.
struct ProjectNames {
    py::object table_dag, table_dag_with_parents;
    py::dict schema_replaced, find_replace, node_lookup, paths, node_lookup_inv;
    py::dict spellings;  // replaced relation name -> {folded column name: the catalog's name}, where they differ
    py::object dialect;
    // The selected models whose SQL is read, in manifest order: (node id, relation name).
    std::vector<std::pair<py::object, py::object>> models;
};

// ... and the models' SQL, read in manifest order.
struct ProjectSql : ProjectNames {
    py::object errors;      // the list of the compiled-SQL lookups' records
    py::dict compiled_sql;  // relation name -> compiled SQL, or None when it was not found
};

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

// One model after its preparation, or a failure that `errors` records (`key` null).
struct PreparedModel {
    py::object key;        // the replaced relation name the results are filed under
    py::object tree;       // the qualified tree as it stood before the optimizer rules
    py::object optimized;  // the tree the optimizer rules made; `render` may rewrite it
    py::object sql;        // the text of `optimized` in the dialect, with comments; null until `render`
    py::object scope;      // the root scope of `tree` that the diagnostics built, when it still holds; else null
};

// The steps of `process_sql_item` for the model `k` with the compiled SQL `v`; records go to `errors` (the list is
// replaced when the diagnostics step hands back another). With `parse_result` the model is made ready for the
// Parse result: its text rendered and its tree without comments. Otherwise the text is left to `render`, which
// gives the same text later, and the tree keeps its comments, which the column walk does not read. Both run on
// the deep stack (support/deep_stack.hpp), as the column walk does: a tree is as deep as its SQL nests.
PreparedModel prepare_model(py::dict g, py::handle k, py::handle v, py::handle dialect, py::handle find_replace,
                            py::handle schema_replaced, py::object& errors, py::handle node_lookup_inv,
                            py::handle func_rules, bool parse_result);
void render(PreparedModel& model, py::handle dialect);

}  // namespace zv::lineage
