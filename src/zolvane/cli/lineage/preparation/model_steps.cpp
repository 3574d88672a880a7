#include "zolvane/cli/lineage/preparation/model_steps.hpp"

#include <Python.h>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/column_sets/spread_columns.hpp"
#include "zolvane/cli/lineage/qualification/qualification_marks.hpp"
#include "zolvane/cli/lineage/qualification/struct_stars.hpp"
#include "zolvane/cli/lineage/qualification/unlisted_sources.hpp"
#include "zolvane/cli/lineage/qualification/walked_scopes.hpp"
#include "zolvane/cli/lineage/rewrites/positional_columns.hpp"
#include "zolvane/cli/lineage/rewrites/rewrite_order.hpp"
#include "zolvane/cli/lineage/sql/schema_cache.hpp"

namespace zv::lineage {

void ModelSteps::transform(py::handle tree, const char* callback) {
    global(g, "adj_sqlglot_transform")(tree, global(g, callback));
}

py::object ModelSteps::qualify(py::object ast_, py::handle v_new, py::object& filtered_schema) {
    ast_ = rewrite(std::move(ast_), v_new, filtered_schema);
    mark_before_qualification(ast_, v_new);
    py::tuple result = global(g, "qualify_sql_item")(ast_, filtered_schema, py::arg("dialect") = dialect);
    py::object diagnostics = result[1];
    if (py::len(diagnostics) > 0)
        errors = global(g, "process_qualification_errors")(errors, diagnostics, k, v_new, dialect, func_rules,
                                                           node_lookup_inv);
    return result[0];
}

// A record of the model, with `v_new` as its SQL.
void ModelSteps::record(py::handle v_new, py::str message) {
    global(g, "build_cli_error")(errors, global(g, "ZolvaneErrorType").attr("MISCELLANEOUS_ERROR"), node_lookup_inv,
                                 k, v_new, dialect, py::reinterpret_borrow<py::object>(PyExc_Exception)(message),
                                 func_rules);
}

// The rewrites before qualification (rewrite_order.hpp), the schema qualification reads among them; a record names
// the names that two relations may be, another the sets of columns they cannot follow.
py::object ModelSteps::rewrite(py::object ast_, py::handle v_new, py::object& filtered_schema) {
    py::object spellings = SchemaCache::spellings_for(schema_replaced);
    py::object own = find_replace.attr("get")(k);
    if (!own.is_none()) own = dialect.equal(py::str("snowflake")) ? str_upper(own) : str_lower(own);
    Rewriting r{g, schema_replaced, find_replace, search_path, dialect, k, v_new, written_sql, spellings, own};
    ast_ = rewrite_before_qualification(r, std::move(ast_));
    filtered_schema = r.schema;
    if (!r.undecided.empty())
        record(v_new, py::str("Column lineage cannot tell which relation {} {}: the project has more than one of "
                              "that name, and DuckDB looks for a name written without its database along the "
                              "connection's search path, which the profile does not tell here; the columns read from "
                              "it are left out. Name it with ref() or source(), or with its database and schema")
                          .format(py::str(", ").attr("join")(r.undecided), py::len(r.undecided) == 1 ? "is" : "are"));
    if (!r.unfollowed.empty()) record(v_new, unfollowed_spread_message(r.unfollowed));
    for (auto [turn, references] : r.positions_over_turns) record(v_new, positions_over_turn_message(turn, references));
    for (py::handle message : method_calls.messages()) record(v_new, py::reinterpret_borrow<py::str>(message));
    return ast_;
}

// The optimized tree, or `tree` itself, the qualified tree, when the optimizer refuses the model: its rules need
// every star expanded, and qualification leaves stars standing over a source that repeats a name or over a table
// function, whose columns nothing lists. The warehouse runs the model all the same, its lineage is read from the
// qualified tree, and its text is that tree's. A star over a relation nothing lists fails, with a refusal that names
// the relation: the catalog is to list its columns. A star over a struct is written as the struct's fields and the
// tree optimized again (the scopes walked before then no longer hold).
py::object ModelSteps::optimize(py::handle tree, py::handle filtered_schema) {
    try {
        return global(g, "optimize_sql_item")(tree, filtered_schema, py::arg("dialect") = dialect,
                                              py::arg("rules") = func_rules);
    } catch (py::error_already_set& e) {
        if (!e.matches(global(g, "OptimizeError"))) throw;
        if (expand_struct_stars(g, tree, filtered_schema, dialect)) {
            forget_walked_scopes();
            return optimize(tree, filtered_schema);
        }
        // Any other refusal stands: the SQL is at fault, or sqlglot cannot follow it.
        StandingStars stars = standing_stars(g, tree, filtered_schema, dialect);
        if (!stars.any) throw;
        if (stars.unlisted)
            raise(global(g, "OptimizeError"),
                  py::str("The columns of {} are not known: the catalog does not list it, so a star over it cannot be "
                          "expanded. Select its columns by name, or run `dbt docs generate` if it was built since")
                      .format(stars.unlisted));
    }
    return py::reinterpret_borrow<py::object>(tree);
}

}  // namespace zv::lineage
