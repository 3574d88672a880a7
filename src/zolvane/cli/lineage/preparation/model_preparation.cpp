#include "zolvane/cli/lineage/preparation/model_preparation.hpp"

#include <Python.h>

#include "support/deep_stack.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statements.hpp"
#include "zolvane/cli/lineage/pivots/unread_pivot_warnings.hpp"
#include "zolvane/cli/lineage/preparation/model_steps.hpp"
#include "zolvane/cli/lineage/preparation/query_parse.hpp"
#include "zolvane/cli/lineage/qualification/walked_scopes.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/lineage/sql/sql_nesting.hpp"

namespace zv::lineage {

py::dict parse_globals() {
    return py::module_::import("zolvane.cli.lineage.parse").attr("__dict__");
}

namespace {

// Python's `a == text`.
bool equals(py::handle a, const char* text_value) {
    int r = PyObject_RichCompareBool(a.ptr(), py::str(text_value).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The trees of one model as its preparation makes them. `v_new` is its text as the steps rewrite it, which a
// record shows; `qualified` the tree as it stood before the optimizer rules moved predicates and subqueries, which
// the result keeps for lineage (optimize works on a copy, so it stays as it is); `tree` the optimized tree, whose
// text the result keeps; `scope` the root scope of `qualified` that the diagnostics built, while it holds.
struct ModelTrees {
    py::object v_new, qualified, tree, scope;
};

// The model's text `v` parsed, qualified and optimized as the dialect needs; `quote` quotes a relation name part.
void qualify_and_optimize(py::dict g, ModelSteps& steps, py::handle v, py::handle dialect,
                          py::handle find_replace, char quote, ModelTrees& m) {
    auto parse = [&](py::handle sql) { return global(g, "maybe_parse")(sql, py::arg("dialect") = dialect); };
    auto parse_model = [&](py::handle sql) {
        return parse_query(g, sql, dialect, find_replace, steps.schema_replaced, steps.search_path,
                           steps.method_calls);
    };
    auto replace_names = [&](py::handle sql) {
        return replace_relation_names(py::dict(py::reinterpret_borrow<py::object>(find_replace)), sql, quote);
    };
    py::object filtered_schema;
    if (equals(dialect.attr("value"), "snowflake")) {
        py::object first = parse(v);
        steps.transform(first, "unquote_table_identifier");
        m.v_new = first.attr("sql")(py::arg("dialect") = dialect);
        m.v_new = str_upper(replace_names(m.v_new));
        py::object ast_ = parse_model(m.v_new);
        steps.transform(ast_, "unquote_identifier");
        m.qualified = steps.qualify(ast_, m.v_new, filtered_schema);
        steps.transform(m.qualified, "unquote_identifier");
        m.tree = steps.optimize(m.qualified, filtered_schema);
        steps.transform(m.tree, "unquote_identifier");
    } else if (equals(dialect, "bigquery") || equals(dialect, "databricks")) {
        m.v_new = replace_names(m.v_new);
        m.qualified = steps.qualify(parse_model(m.v_new), m.v_new, filtered_schema);
        m.tree = steps.optimize(m.qualified, filtered_schema);
        steps.transform(m.tree, "unquote_identifier");
        if (!m.qualified.is(m.tree)) steps.transform(m.qualified, "unquote_identifier");
    } else {
        steps.written_sql = replace_names(m.v_new);
        m.v_new = str_lower(steps.written_sql);
        if (py::len(m.v_new) != py::len(steps.written_sql)) steps.written_sql = py::none();
        m.qualified = steps.qualify(parse_model(m.v_new), m.v_new, filtered_schema);
        m.tree = steps.optimize(m.qualified, filtered_schema);
        // The optimizer works on a copy and nothing else rewrites the qualified tree: its scopes hold, unless the
        // optimization forgot them.
        m.scope = take_walked_scopes(m.qualified);
    }
}

// `prepare_model` on the stack it is called on.
PreparedModel prepare_here(py::dict g, py::handle k, py::handle v, py::handle dialect, py::handle find_replace,
                           py::handle schema_replaced, py::object& errors, py::handle node_lookup_inv,
                           py::handle search_path, py::handle func_rules, bool parse_result) {
    Preparing preparing_model;
    forget_walked_scopes();
    ModelTrees m{py::reinterpret_borrow<py::object>(v)};
    ModelSteps steps{g, k, dialect, schema_replaced, node_lookup_inv, func_rules, find_replace, search_path, errors};
    char quote = equals(dialect, "bigquery") || equals(dialect, "databricks") ? '`' : '"';
    try {
        if (is_empty_text(v)) {
            global(g, "build_cli_error")(errors, global(g, "ZolvaneErrorType").attr("NO_CONTENTS_ERROR"),
                                         node_lookup_inv, k, v, dialect,
                                         py::reinterpret_borrow<py::object>(PyExc_Exception)("Model has no contents"),
                                         func_rules);
            return {};
        }
        if (long depth = nesting_beyond(v, dialect, kMostNestedParentheses)) {
            raise(global(g, "ParseError"), py::str("Parentheses nested {} levels deep: at most {} levels can be parsed")
                                               .format(depth, kMostNestedParentheses));
        }
        without_unread_pivot_warnings(mentions_pivot(v), [&]() -> py::object {
            qualify_and_optimize(g, steps, v, dialect, find_replace, quote, m);
            return py::none();
        });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        forget_walked_scopes();
        py::object kinds = global(g, "ZolvaneErrorType");
        const char* kind = e.matches(global(g, "OptimizeError")) ? "OPTIMIZE_ERROR"
                           : e.matches(global(g, "ParseError"))  ? "PARSE_ERROR"
                                                                 : "MISCELLANEOUS_ERROR";
        global(g, "build_cli_error")(errors, kinds.attr(kind), node_lookup_inv, k, m.v_new, dialect, e.value(),
                                     func_rules);
        return {};
    }
    forget_walked_scopes();
    PreparedModel model{find_replace.attr("get")(k, k), m.qualified, m.tree, {}, m.scope};
    if (parse_result) {
        render(model, dialect);
        steps.transform(m.qualified, "remove_comments");
    }
    return model;
}

}  // namespace

PreparedModel prepare_model(py::dict g, py::handle k, py::handle v, py::handle dialect, py::handle find_replace,
                            py::handle schema_replaced, py::object& errors, py::handle node_lookup_inv,
                            py::handle search_path, py::handle func_rules, bool parse_result) {
    return on_deep_stack([&] {
        return prepare_here(g, k, v, dialect, find_replace, schema_replaced, errors, node_lookup_inv, search_path,
                            func_rules, parse_result);
    });
}

void render(PreparedModel& model, py::handle dialect) {
    if (model.sql) return;
    // The optimizer's tree serves only this text, so the generator may rewrite it in place rather than copy it
    // first; when no rule ran it is the kept tree itself, and the generator works on a copy.
    bool kept = model.optimized.is(model.tree);
    model.sql = on_deep_stack(
        [&] { return model.optimized.attr("sql")(py::arg("dialect") = dialect, py::arg("copy") = kept); });
}

}  // namespace zv::lineage
