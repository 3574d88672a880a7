// One model's preparation for column lineage and validation, from its compiled SQL to its qualified and optimized
// trees: the nesting checked, the text's relation names replaced, parsed, the steps of model_steps.hpp, and a
// failure's record. `zolvane.cli.lineage.parse` builds `process_sql_item` and `polyparse` from it and from the
// project's models read for a selection (sql/project_sql.hpp); the lineage over worker processes calls both
// directly. `g` is always the globals of `zolvane.cli.lineage.parse`.
#pragma once

#include <pybind11/pybind11.h>

#include "zolvane/cli/lineage/sql/project_sql.hpp"

namespace zv::lineage {
namespace py = pybind11;

// The globals of `zolvane.cli.lineage.parse`.
py::dict parse_globals();

// One model after its preparation, or a failure that `errors` records (`key` null).
struct PreparedModel {
    py::object key;        // the replaced relation name the results are filed under
    py::object tree;       // the qualified tree as it stood before the optimizer rules
    py::object optimized;  // the tree the optimizer rules made; `render` may rewrite it
    py::object sql;        // the text of `optimized` in the dialect, with comments; null until `render`
    py::object scope;      // the root scope of `tree` that the diagnostics built, when it still holds; else null
};

// The steps of `process_sql_item` for the model `k` with the compiled SQL `v`; records go to `errors` (the list is
// replaced when the diagnostics step hands back another). `search_path` is the project's read_search_path. With `parse_result` the model is made ready for the
// Parse result: its text rendered and its tree without comments. Otherwise the text is left to `render`, which
// gives the same text later, and the tree keeps its comments, which the column walk does not read. Both run on
// the deep stack (support/deep_stack.hpp), as the column walk does: a tree is as deep as its SQL nests.
PreparedModel prepare_model(py::dict g, py::handle k, py::handle v, py::handle dialect, py::handle find_replace,
                            py::handle schema_replaced, py::object& errors, py::handle node_lookup_inv,
                            py::handle search_path, py::handle func_rules, bool parse_result);
void render(PreparedModel& model, py::handle dialect);

}  // namespace zv::lineage
