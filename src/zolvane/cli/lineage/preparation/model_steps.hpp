// The steps of one model's preparation once its text is ready to parse, as `process_sql_item` runs them: the
// schema filter, the rewrites of what qualification would misread, qualification with its diagnostics, and the
// optimization. Records go to `errors`.
#pragma once

#include <pybind11/pybind11.h>

#include "zolvane/cli/lineage/preparation/method_calls.hpp"

namespace zv::lineage {
namespace py = pybind11;

struct ModelSteps {
    py::dict g;  // the globals of `zolvane.cli.lineage.parse`
    py::handle k, dialect, schema_replaced, node_lookup_inv, func_rules, find_replace;
    py::handle search_path;  // where DuckDB looks for a relation's or a function's name (search_path.hpp)
    py::object& errors;
    py::object written_sql = py::none();  // the text the SQL was folded to lower case from, when it was
    MethodCallNotes method_calls;  // the calls on a value left out (method_calls.hpp)

    // Runs one of the module's node callbacks (the identifier unquoting) over a tree.
    void transform(py::handle tree, const char* callback);

    // The qualified tree of the parsed `ast_` of the text `v_new`; `filtered_schema` becomes the schema object it
    // was qualified against.
    py::object qualify(py::object ast_, py::handle v_new, py::object& filtered_schema);

    // The optimized tree, or `tree` itself when the optimizer refuses a model that the walk still reads.
    py::object optimize(py::handle tree, py::handle filtered_schema);

private:
    py::object rewrite(py::object ast_, py::handle v_new, py::object& filtered_schema);
    void record(py::handle v_new, py::str message);
};

}  // namespace zv::lineage
