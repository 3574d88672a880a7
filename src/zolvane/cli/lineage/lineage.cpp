// zolvane.cli.lineage.lineage: column-level lineage with typed edges over the prepared model trees.
//
// The per-model work (model_lineage: scopes, typed steps, their composition along paths) runs in C++ on
// sqlglot's node API; column_graph collects each model's finished edges and writes the output. Many models take
// the road over worker processes (parallel_lineage), which gives the same result.
#include <pybind11/eval.h>

#include <optional>
#include <utility>

#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/lineage/graph/column_graph.hpp"
#include "zolvane/cli/lineage/graph/model_lineage.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/model_outputs.hpp"
#include "zolvane/cli/lineage/workers/parallel_lineage.hpp"

namespace zv {
namespace {
using namespace pybind11::literals;

// Set as the module's __doc__ by body.
const char* const kDoc =
    "Important note: lineage is not fully compatible with dbt deferral.\n"
    "\n"
    "A deferred model may not receive its catalog and column information from the correct place, or the catalog\n"
    "may not be available at all. The preferred design would use the deferred catalogs for the first layer of\n"
    "dependencies and cascade the columns down from there, falling back to the deferred catalog for the other\n"
    "layers only; it would also allow lineage changes without running dbt docs generate, at the cost of lower\n"
    "reliability where a model cannot be fully parsed. Until then, avoid deferral with lineage, which may require a\n"
    "dedicated target folder for lineage. Only unmaterialized changes are affected, so CI and breaking-change\n"
    "checks are not.\n";

using sqlglot_tree::is_a;
using sqlglot_tree::T;

// Output column node of a projection: source name, ".", the projection's alias or name, without quotes.
py::str output_node(py::handle tbl_name, py::handle sel) {
    // Quotes and backticks are dropped from the whole joined text, qualifier included: a tbl_name
    // of "m" with quotes and a projection aliased `x` give m.x.
    return str_without(py::str(tbl_name) + py::str(".") + py::str(sel.attr("alias_or_name")), "\"`");
}

// Pairs of (name, query branch): the name is the override when one is given, else the expression's
// alias, and it is the same for every pair.
py::list union_helper(py::handle ast, py::handle name_override) {
    py::object name = name_override.is_none() ? py::object(ast.attr("alias"))
                                               : py::reinterpret_borrow<py::object>(name_override);
    py::list out;
    auto unions = sqlglot_tree::find_all(ast, T.union_);
    if (unions.empty()) {
        // Without a set operation there is one pair: the inner Select when `this` is one, else the
        // whole expression.
        py::object this_ = ast.attr("this");
        out.append(py::make_tuple(name, is_a(this_, T.select) ? this_ : py::reinterpret_borrow<py::object>(ast)));
        return out;
    }
    for (auto& u : unions)
        for (const char* side_name : {"left", "right"}) {
            py::object side = u.attr(side_name);
            // Only sides that are not set operations themselves are paired; a missing side is
            // skipped.
            if (side.is_none() || is_a(side, T.union_)) continue;
            py::tuple pair = py::make_tuple(name, side);
            // The list check compares by equality, so a side met twice is paired once and
            // first-seen order is kept.
            if (!out.contains(pair)) out.append(pair);
        }
    return out;
}

// The serial road: `polyparse` prepares every model, then each model's tree is walked in the lineage order.
py::object serial_lineage(py::dict g, Args& a) {
    // The arguments stand in the order get_lineage declares them: proj, node_ids,
    // predecessor_depth, successor_depth, lineage_filters, recompile_if_necessary.
    py::object proj = a[0];
    auto parsed = unpack(global(g, "polyparse")(proj, a[1], a[2], a[3], true, "recompile_if_necessary"_a = a[5]), 9);
    py::object compiled_sql = parsed[0], compiled_ast = parsed[1], schema = parsed[2], errors = parsed[5];
    // polyparse gives nine values: SQL and trees per model, the catalog, errors, and the rest go
    // to the graph or to its result.
    lineage::ColumnGraph graph(g, proj, {parsed[3], parsed[4], parsed[6], parsed[7], schema});
    lineage::Enabled enabled(a[4]);
    py::object build_scope = global(g, "build_scope");
    // Models in the graph's order that have no parsed tree are skipped and give no edges.
    for (auto& model_name : graph.order()) {
        if (!compiled_ast.contains(model_name)) continue;
        py::object tree = compiled_ast[model_name];
        bool snapshot = lineage::snapshot_id(graph.node_id(model_name));
        lineage::ModelEdges model =
            lineage::model_lineage({tree, model_name, schema, build_scope, enabled, {}, snapshot});
        // The tree is read once: freed now, it leaves room for the trees and graph still to come.
        compiled_ast.attr("pop")(model_name);
        sqlglot_tree::unlink(tree);
        // The compiled SQL is looked up only if pack_outcome calls the lambda.
        graph.add(model_name, lineage::pack_outcome(std::move(model), [&] { return compiled_sql[model_name]; }),
                  errors);
    }
    return graph.result(errors, parsed[8]);
}

py::object get_lineage(py::dict g, Args& a) {
    // The worker road answers when it takes the run; an empty result falls back to the serial
    // road.
    if (std::optional<py::object> over_workers = lineage::lineage_over_workers(g, a)) return *over_workers;
    return serial_lineage(g, a);
}

// Fills the module's globals: imported names first, then the Python-visible functions, whose
// bodies use them on call.
void body(py::dict g) {
    g["__doc__"] = kDoc;
    g["re"] = py::module_::import("re");
    py::object typing = py::module_::import("typing");
    g["t"] = typing;
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Union"}) g[name] = typing.attr(name);
    g["nx"] = py::module_::import("networkx");
    g["Expression"] = import_from("sqlglot.expressions", "Expression");
    g["exp"] = import_from("sqlglot", "exp");
    g["E"] = import_from("sqlglot._typing", "E");
    g["build_scope"] = import_from("sqlglot.optimizer", "build_scope");
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    g["ZolvaneCliError"] = import_from("zolvane.cli.lib.errors", "ZolvaneCliError");
    g["ZolvaneErrorType"] = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType");
    g["polyparse"] = import_from("zolvane.cli.lineage.parse", "polyparse");
    g["revert_names"] = import_from("zolvane.cli.lineage.parse", "revert_names");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["remove_node_and_reconnect"] = import_from("zolvane.cli.utils.graphs", "remove_node_and_reconnect");
    // The node classes behind T must be loaded before any defined function calls is_a.
    sqlglot_tree::load_classes(py::object(g["exp"]));

    // Declared types are evaluated as a def statement would, without adding names to the module.
    auto ann = [g](const char* text) { return py::eval(text, g.attr("copy")()); };
    py::object str_t = ann("str");

    def(g, "find_characters_between_equal_and_parenthesis", {arg("text")}, [g](Args& a) -> py::object {
        // Captures a run without whitespace that starts the text or follows '=' and ends just
        // before '(': 'a =f(x)' gives ['f'], while 'a = f(x)' gives nothing because the space
        // after '=' blocks the run.
        return global(g, "re").attr("findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", a[0]);
    });

    def(g, "lineage_select", {arg_ann("expression", g["E"]), arg_ann("sel", g["E"])},
        [](Args& a) -> py::object {
            // A Select gets `sel` as its only projection, changed in place without a copy; any
            // other expression gives its `expression` argument instead.
            if (is_a(a[0], T.select)) return a[0].attr("select")(a[1], "append"_a = false, "copy"_a = false);
            return a[0].attr("expression");
        },
        {.return_annotation = g["Expression"]});

    def(g, "add_sel_edge",
        {arg_ann("g", ann("nx.DiGraph")), arg_ann("tbl_name", str_t), arg_ann("sel", g["E"]), arg_ann("to_", str_t),
         arg_ann("ntype", ann("List[str]")), arg_ann("dialect", g["DBTDialect"])},
        [](Args& a) -> py::object {
            py::object graph = a[0], to = a[3], ntype = a[4];
            py::str from = output_node(a[1], a[2]);
            // An existing edge merges the new ntype entries into its list, keeping first-seen
            // order with no repeats; a new edge is only added between two different nodes.
            if (graph.attr("edges").contains(py::make_tuple(from, to))) {
                py::object data = graph.attr("edges")[py::make_tuple(from, to)];
                py::list merged;
                for (py::handle t : py::object(data["ntype"]) + ntype)
                    if (!merged.contains(t)) merged.append(t);
                data["ntype"] = merged;
            } else if (!from.equal(to)) {
                graph.attr("add_edge")(from, to, "ntype"_a = ntype);
            }
            return py::none();
        });

    def(g, "union_helper", {arg("ast"), arg_ann("name_override", ann("Optional[str]"), py::none())},
        [](Args& a) -> py::object { return union_helper(a[0], a[1]); });

    // Defaults: no node ids, predecessor depth 0, successor depth 1, no filters, recompiling when
    // needed.
    def(g, "get_lineage",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_ids", ann("Optional[List[str]]"), py::none()),
         arg_ann("predecessor_depth", ann("int"), py::int_(0)), arg_ann("successor_depth", ann("int"), py::int_(1)),
         arg_ann("lineage_filters", ann("List[str]"), py::list()),
         arg_ann("recompile_if_necessary", ann("bool"), py::bool_(true))},
        [g](Args& a) -> py::object { return get_lineage(g, a); },
        {.return_annotation = ann("Tuple[Dict[str, Union[bool, List[Dict[str, str]]]], "
                                  "Dict[str, Union[bool, List[Dict[str, str]]]], List[ZolvaneCliError], "
                                  "Dict[str, str]]")});
}

}  // namespace
}  // namespace zv

// Registers body as the module zolvane.cli.lineage.lineage.
ZV_MODULE("zolvane.cli.lineage.lineage", zv::body);
