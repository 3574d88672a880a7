// zolvane.cli.lineage.parse: prepares the compiled SQL of a selection of dbt models for column lineage and
// validation: model selection, relation-name replacement, per-model parse/qualify/optimize with error records,
// table-only lineage and the reverse renaming.
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/lazy_imports.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "support/text_annotations.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/lineage/pivots/turned_alias_refs.hpp"
#include "zolvane/cli/lineage/preparation/model_preparation.hpp"
#include "zolvane/cli/lineage/qualification/qualification_marks.hpp"
#include "zolvane/cli/lineage/qualification/struct_stars.hpp"
#include "zolvane/cli/lineage/qualification/unlisted_sources.hpp"
#include "zolvane/cli/lineage/qualification/walked_scopes.hpp"
#include "zolvane/cli/lineage/sql/search_path.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/lineage/sql/schema_cache.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv {
namespace {

// Texts travel through C++ as lossless UTF-8 bytes, so names with lone surrogates pass as they would in Python.
py::str text(const std::string& s) { return str_from_utf8(s); }
std::string utf8(py::handle s) { return utf8_bytes(s); }

py::object lower(py::handle s) { return str_lower(s); }

// --- Error records ---------------------------------------------------------------------------------------------

// A message without the terminal escape sequences (ESC "[" ... final letter) that sqlglot's parse errors use to
// underline the offending token: records hold plain text.
py::str without_escapes(py::str message) {
    // The length counts code points, so indices below are character positions and do not depend on
    // the string's storage width.
    Py_ssize_t n = PyUnicode_GET_LENGTH(message.ptr());
    // FindChar returns -2 when it fails and -1 when there is no ESC. In that second, common case
    // the message object itself is returned without copying.
    Py_ssize_t escape = PyUnicode_FindChar(message.ptr(), 0x1b, 0, n, 1);
    if (escape == -2) throw py::error_already_set();
    if (escape == -1) return message;
    // Reading through kind and data handles the 1-, 2- and 4-byte storage forms alike.
    int kind = PyUnicode_KIND(message.ptr());
    const void* data = PyUnicode_DATA(message.ptr());
    std::u32string kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        // Only ESC followed by '[' opens a sequence. A lone ESC, or one at the very end, is kept
        // as an ordinary character.
        if (ch == 0x1b && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '[') {
            // Parameter and intermediate characters (0x20–0x3f) are skipped. For "\x1b[4m", end
            // moves from i+2 past '4' and stops on 'm'.
            Py_ssize_t end = i + 2;
            while (end < n && PyUnicode_READ(kind, data, end) >= 0x20 && PyUnicode_READ(kind, data, end) < 0x40) ++end;
            // A final letter in 0x40–0x7e ends the sequence. If the text runs out first, nothing
            // is dropped: the ESC and what follows are copied as text.
            if (end < n && PyUnicode_READ(kind, data, end) >= 0x40 && PyUnicode_READ(kind, data, end) < 0x7f) {
                // Setting i to the final letter makes the loop's ++i resume just past it, so
                // "a\x1b[1mb" keeps "ab".
                i = end;
                continue;
            }
        }
        kept.push_back(ch);
    }
    // The kept characters are stored as UCS-4. PyUnicode_FromKindAndData stores the result in the
    // narrowest kind that fits, so ASCII messages come back compact.
    PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size()));
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

// The record of one diagnostic or failure of the model `k`, with the SQL being processed as its context.
py::object error_record(py::dict g, py::handle error_type, py::handle node_lookup_inv, py::handle k, py::handle v_new,
                        py::handle dialect, py::handle e, py::handle func_rules) {
    // A falsy id such as None or an empty string becomes "" below, so the record always gets a
    // string node_id.
    py::object node_id = node_lookup_inv[k];
    if (!truthy(node_id)) node_id = py::str("");
    py::object record =
        global(g, "ZolvaneCliError")(py::arg("node_id") = node_id, py::arg("type") = error_type,
                                     py::arg("msg") = without_escapes(py::str(e)), py::arg("dialect") = dialect);
    // The SQL and the rules are attached after construction, as context for the record.
    record.attr("attach_context")(py::arg("sql") = v_new, py::arg("func_rules") = func_rules);
    return record;
}

// Where a column stands, for the records: the nearest enclosing CTE's name, else the main clause, or a subquery
// of it (`in_subquery`), after `lead` (a blank or nothing).
std::string place_of(py::handle cte, const char* lead, bool in_subquery = false) {
    // Only a non-empty string counts as a CTE name. For "orders" this gives " in cte: 'orders'",
    // while None or "" falls through to the main-clause wording.
    if (PyUnicode_Check(cte.ptr()) && PyUnicode_GET_LENGTH(cte.ptr()) > 0) return " in cte: '" + utf8(cte) + "'";
    // With lead " " and no subquery, this gives " in main clause". With lead "" and a subquery, it
    // gives "in a subquery of the main clause".
    return std::string(lead) + (in_subquery ? "in a subquery of the main clause" : "in main clause");
}

// Whether `column`, reported for `scope`, stands in a subquery: one that may refer to the enclosing query, or a
// query inside one. A scope reports the columns of its correlated subqueries that it cannot resolve too.
bool in_subquery(py::handle scope, py::handle column) {
    // The index is keyed by object identity. The column's address as a Python int is the same key
    // that id(column) gives in CPython.
    py::int_ id(reinterpret_cast<uintptr_t>(column.ptr()));
    // A column missing from the scope's own index was passed up from a correlated subquery, so it
    // counts as standing in one.
    if (!scope.attr("column_index").contains(id)) return true;
    // Otherwise the scope or any of its ancestors being able to correlate puts the column in a
    // subquery. Only a chain that reaches the root without one gives false.
    for (py::object s = py::reinterpret_borrow<py::object>(scope); !s.is_none(); s = s.attr("parent"))
        if (truthy(s.attr("can_be_correlated"))) return true;
    return false;
}

// --- Module body -----------------------------------------------------------------------------------------------

void bind_imports(py::dict g) {
    // The future-feature object is bound as the Python module would bind it, so the module's
    // globals match a `from __future__ import annotations`.
    g["annotations"] = import_from("__future__", "annotations");
    for (const char* name : {"Any", "Callable", "Dict", "List", "Optional", "Sequence", "Tuple", "Union"})
        g[name] = import_from("typing", name);
    g["exp"] = import_from("sqlglot", "exp");
    // The class handles used by sqlglot_tree helpers are loaded once here. This needs exp to be
    // bound already.
    sqlglot_tree::load_classes(py::object(g["exp"]));
    g["maybe_parse"] = import_from("sqlglot", "maybe_parse");
    g["E"] = import_from("sqlglot._typing", "E");
    g["OptimizeError"] = import_from("sqlglot.errors", "OptimizeError");
    g["ParseError"] = import_from("sqlglot.errors", "ParseError");
    g["Expression"] = import_from("sqlglot.expressions", "Expression");
    g["Identifier"] = import_from("sqlglot.expressions", "Identifier");
    g["optimize"] = import_from("sqlglot.optimizer", "optimize");
    g["traverse_scope"] = import_from("sqlglot.optimizer", "traverse_scope");
    // Each of these eight rules lives in a module of its own name. quote_identifiers and
    // unnest_subqueries come from differently named modules and are bound just below.
    for (const char* rule : {"eliminate_ctes", "eliminate_joins", "eliminate_subqueries", "merge_subqueries",
                             "normalize", "optimize_joins", "pushdown_predicates", "pushdown_projections"})
        g[rule] = import_from((std::string("sqlglot.optimizer.") + rule).c_str(), rule);
    g["qualify"] = import_from("sqlglot.optimizer.qualify", "qualify");
    g["quote_identifiers"] = import_from("sqlglot.optimizer.qualify_columns", "quote_identifiers");
    g["unnest_subqueries"] = import_from("sqlglot.optimizer.unnest_subqueries", "unnest_subqueries");
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    g["ZolvaneCliError"] = import_from("zolvane.cli.lib.errors", "ZolvaneCliError");
    g["ZolvaneErrorType"] = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType");
    // The graph and project collaborators serve the selection only: a lineage worker process, which prepares
    // models, never loads them.
    lazy_imports(g, {{"nx", "networkx", true},
                     {"DiGraph", "networkx.classes.digraph"},
                     {"DBTProject", "zolvane.cli.project"},
                     {"add_parents", "zolvane.cli.utils.graphs"}});
}

void bind_constants(py::dict g) {
    // The tuple's size must match the ten names below. optimize applies rules in sequence, so
    // their order here is the order in which they run.
    py::tuple rules(10);
    const char* names[] = {"pushdown_projections", "normalize",      "unnest_subqueries", "pushdown_predicates",
                           "optimize_joins",       "eliminate_subqueries", "merge_subqueries", "eliminate_joins",
                           "eliminate_ctes",       "quote_identifiers"};
    // Each name is looked up in the globals bind_imports filled, which is why body calls
    // bind_imports first.
    for (size_t i = 0; i < 10; ++i) rules[i] = g[names[i]];
    g["RULES"] = rules;
    // An empty tuple makes optimize_sql_item return the tree untouched. This is what a non-full
    // run uses.
    g["VALIDATE_RULES"] = py::tuple();
    py::list types;
    for (const char* type : {"source", "seed", "model", "analysis", "snapshot"}) types.append(type);
    g["SUPPORTED_RESOURCE_TYPES"] = types;
}

FunctionOptions returns(const char* annotation) { return {.return_annotation = py::str(annotation)}; }

void bind_tree_helpers(py::dict g) {
    // tpl is a tuple whose last item is the starting node. The result is tpl's items followed by
    // each ancestor of that node up to the root, e.g. (column,) becomes (column, select, cte,
    // with, …).
    def(g, "get_parents", {arg("tpl")}, [](Args& a) -> py::object {
        py::list chain;
        for (auto item : py::tuple(a[0])) chain.append(item);
        py::object node = chain[chain.size() - 1];
        for (py::object parent = node.attr("parent"); !parent.is_none(); parent = parent.attr("parent"))
            chain.append(parent);
        return py::tuple(chain);
    });

    // Walking from the node outward, the first CTE met is the nearest enclosing one, and its alias
    // is returned. None means the node is in no CTE.
    def(g, "get_lowest_cte", {arg("tpl")}, [g](Args& a) -> py::object {
        py::object cte_type = global(g, "exp").attr("CTE");
        for (auto node : global(g, "get_parents")(a[0]))
            if (py::isinstance(node, cte_type)) return node.attr("alias");
        return py::none();
    });

    def(g, "revert_names",
        {typed("names", "List[str]"), typed("find_replace", "Dict[str, str]"), typed("lookup", "Dict[str, str]"),
         typed("lower", "bool", py::bool_(true))},
        [](Args& a) -> py::object {
            // find_replace maps the first dotted part to a relation, and lookup maps that relation
            // to the name put back.
            py::object find_replace = a[1], lookup = a[2];
            bool lowered = truthy(a[3]);
            py::str dot(".");
            py::list out;
            for (auto name : a[0]) {
                // A maxsplit of -1 splits at every dot, so "x.y.c" gives ["x", "y", "c"]. A name
                // without a dot gives a single part that is both first and last.
                py::list parts = py::reinterpret_steal<py::list>(PyUnicode_Split(name.ptr(), dot.ptr(), -1));
                if (!parts) throw py::error_already_set();
                py::object first = parts[0];
                // The first part is replaced only when both lookups succeed. A part known to
                // find_replace whose relation lookup lacks stays unchanged.
                if (find_replace.contains(first)) {
                    py::object relation = find_replace[first];
                    if (lookup.contains(relation)) parts[0] = lookup[relation];
                }
                // Only the last part, the column, is lowered. For "R.Col" with R mapped through to
                // "orders", the result is "orders.col".
                if (lowered) parts[parts.size() - 1] = lower(parts[parts.size() - 1]);
                out.append(dot.attr("join")(parts));
            }
            return out;
        },
        returns("List[str]"));
}

// The node callbacks the preparation runs over a tree (adj_sqlglot_transform), and the schema filter.
void bind_node_transforms(py::dict g) {
    def(g, "unquote_identifier", {typed("node", "E")}, [g](Args& a) -> py::object {
        py::object identifier = global(g, "exp").attr("Identifier");
        // Non-identifiers are returned as they are, which tells transform to keep them.
        if (!py::isinstance(a[0], identifier)) return a[0];
        // The replacement keeps only the name and drops the quoting. transform puts this new node
        // where the old one stood.
        return identifier(py::arg("this") = a[0].attr("name"), py::arg("quoted") = false);
    }, returns("Union[E, Identifier]"));

    def(g, "unquote_table_identifier", {typed("node", "E")}, [g](Args& a) -> py::object {
        py::object exp = global(g, "exp");
        py::object identifier = exp.attr("Identifier");
        // Only identifiers directly under a Table are unquoted. Column and alias identifiers keep
        // their quoting.
        if (!py::isinstance(a[0], identifier) || !py::isinstance(a[0].attr("parent"), exp.attr("Table"))) return a[0];
        return identifier(py::arg("this") = a[0].attr("name"), py::arg("quoted") = false);
    }, returns("Union[E, Identifier]"));

    def(g, "remove_comments", {typed("node", "E")}, [](Args& a) -> py::object {
        // Comments are cleared in place, and the same node is returned so transform keeps it.
        a[0].attr("comments") = py::none();
        return a[0];
    }, returns("Expression"));

    def(g, "adj_sqlglot_transform", {typed("ast_", "Expression"), typed("transform_func", "function")},
        [](Args& a) -> py::object {
            // With copy=False the tree is rewritten in place and transform's return value is not
            // used. A None tree, such as a failed parse, is skipped.
            if (!a[0].is_none()) a[0].attr("transform")(a[1], py::arg("copy") = false);
            return py::none();
        });

    def(g, "filter_schema",
        {typed("parsed_sql", "E"), typed("schema", "Dict[str, Dict[str, str]]")},
        [g](Args& a) -> py::object {
            // Looked up by name rather than by scanning the schema, which holds every relation of the project.
            py::dict schema = a[1];
            std::vector<py::object> found;
            // A table referenced many times is looked up once.
            py::set seen;
            for (auto table : a[0].attr("find_all")(global(g, "exp").attr("Table"))) {
                py::object name = table.attr("name");
                if (seen.contains(name)) continue;
                seen.add(name);
                // Only names carrying the relation marker, which the relation-name replacement
                // produces, can be keys of the schema. Other tables are skipped without a lookup.
                if (utf8(name).find(lineage::kRelationMarker) == std::string::npos) continue;
                // PyDict_Contains returns -1 when hashing or comparison fails, and that error is
                // raised.
                int known = PyDict_Contains(schema.ptr(), name.ptr());
                if (known < 0) throw py::error_already_set();
                if (known) found.push_back(name);
            }
            py::dict filtered;
            // Each found name is copied with its column map into the filtered schema that
            // qualification receives.
            for (py::object& name : lineage::SchemaCache::in_schema_order(std::move(found), schema))
                filtered[name] = schema[name];
            return filtered;
        },
        returns("Dict[str, Dict[str, str]]"));
}

// The graph with every edge turned round, nodes and neighbours in the order `reverse()` gives them, without its
// deep copies of every node's and edge's attributes, which the walk down from the selected ids does not read.
py::object reversed_edges(py::handle nx, py::handle dag) {
    py::list edges;
    // Each edge (u, v) becomes (v, u), and edges are added in the order dag.edges yields them.
    for (py::handle edge : dag.attr("edges")) {
        py::tuple uv = py::reinterpret_borrow<py::tuple>(edge);
        edges.append(py::make_tuple(uv[1], uv[0]));
    }
    py::object reversed = nx.attr("DiGraph")();
    // Nodes are added before edges, so isolated nodes survive and the node order is the original
    // graph's.
    reversed.attr("add_nodes_from")(dag);
    reversed.attr("add_edges_from")(edges);
    return reversed;
}

void bind_selection(py::dict g) {
    def(g, "get_node_list", {typed("node_ids", "Optional[List[str]]"), typed("table_dag_adj", "DiGraph")},
        [](Args& a) -> py::object {
            // None is passed through and means "the whole graph" to filter_model_graph.
            if (a[0].is_none()) return py::none();
            py::list kept;
            // Ids the graph lacks are dropped without a record. The rest keep their given order,
            // duplicates included.
            for (auto id : a[0])
                if (a[1].contains(id)) kept.append(id);
            return kept;
        },
        returns("Optional[List[str]]"));

    def(g, "filter_model_graph",
        {typed("table_dag_adj", "DiGraph"), typed("node_ids", "Optional[List[str]]"),
         typed("adj_predecessor_depth", "int", py::int_(0)), typed("adj_successor_depth", "int", py::int_(0))},
        [g](Args& a) -> py::object {
            py::object dag = a[0];
            py::object node_id_list = global(g, "get_node_list")(a[1], dag);
            if (node_id_list.is_none()) {
                // Each call builds a fresh list, so the three returned lists are independent and
                // changing one leaves the others as they are.
                auto all_nodes = [&] { return py::list(dag.attr("nodes")); };
                return py::make_tuple(dag, dag, all_nodes(), all_nodes(), all_nodes());
            }
            py::object add_parents = global(g, "add_parents");
            py::object reversed = reversed_edges(global(g, "nx"), dag);
            py::object pred = a[2], succ = a[3];
            auto lists = [](std::initializer_list<py::object> items) {
                py::list l;
                for (auto& item : items) l.append(item);
                return l;
            };
            // Two walks run at once on the forward graph. The first reaches depth pred with
            // sources excluded, and the second one level further with sources kept, so pred 0
            // gives depths 0 and 1.
            std::vector<py::object> ancestors = unpack(add_parents(dag, py::arg("cur_outs") = lists({py::list(), py::list()}),
                                             py::arg("node_list") = node_id_list,
                                             py::arg("depth_increases") = lists({pred, pred + py::int_(1)}),
                                             py::arg("exclude_sources") = lists({py::bool_(true), py::bool_(false)})),
                                        2);
            // The outputs of the first call seed a walk of succ levels on the reversed graph,
            // again excluding sources in the first list only.
            std::vector<py::object> both = unpack(add_parents(reversed, py::arg("cur_outs") = lists({ancestors[0], ancestors[1]}),
                                        py::arg("node_list") = node_id_list,
                                        py::arg("depth_increases") = lists({succ, succ}),
                                        py::arg("exclude_sources") = lists({py::bool_(true), py::bool_(false)})),
                                   2);
            // The first list is the selection proper. The second is the same selection with the
            // extra level and the sources.
            py::object full_node_list = both[0], with_parents = both[1];
            // One more forward level from the full selection, sources kept, gives the fifth
            // returned list.
            std::vector<py::object> of_children = unpack(add_parents(dag, py::arg("cur_outs") = lists({py::list()}),
                                               py::arg("node_list") = full_node_list,
                                               py::arg("depth_increases") = lists({py::int_(1)}),
                                               py::arg("exclude_sources") = lists({py::bool_(false)})),
                                          1);
            // Views that keep the graph's node order: a view made by `subgraph` lists a small selection in the
            // order of a set of its ids, which string hashing changes from run to run.
            py::object subgraph_view = global(g, "nx").attr("subgraph_view");
            auto view = [&](py::handle ids) {
                // A frozenset of the ids gives constant-time membership to the node filter. The
                // view filters dag's own iteration and so keeps its order.
                py::object members = py::reinterpret_steal<py::object>(PyFrozenSet_New(ids.ptr()));
                if (!members) throw py::error_already_set();
                return subgraph_view(dag, py::arg("filter_node") = members.attr("__contains__"));
            };
            py::object table_dag = view(full_node_list);
            py::object table_dag_with_parents = view(with_parents);
            // The order of the tuple is fixed: the two views, then the full list, the list with
            // parents, and the list of children, the last as the add_parents call above produced
            // it.
            return py::make_tuple(table_dag, table_dag_with_parents, full_node_list, with_parents, of_children[0]);
        },
        returns("Tuple[DiGraph, DiGraph, List[str], List[str], List[str]]"));

    def(g, "get_table_lineage_only",
        {typed("proj", "DBTProject"), arg("node_ids", py::none()), arg("predecessor_depth", py::int_(0)),
         arg("successor_depth", py::int_(1))},
        [g](Args& a) -> py::object {
            py::object proj = a[0];
            // The graph is built with sources included before model_graph is read, so sources can
            // be selected as parents.
            proj.attr("build_model_graph")(py::arg("include_sources") = true);
            std::vector<py::object> selection = unpack(global(g, "filter_model_graph")(proj.attr("model_graph"), a[1], a[2], a[3]), 5);
            py::object table_dag_with_parents = selection[1];
            py::object nodes = proj.attr("manifest")["nodes"];
            py::dict paths;
            // Paths are given for the list with parents. An id absent from the manifest's nodes
            // falls back to {} and gets None.
            for (auto id : selection[3]) {
                paths[id] = nodes.attr("get")(id, py::dict()).attr("get")("original_file_path");
            }
            py::object nx = global(g, "nx");
            // The column graph is empty in table-only lineage but serialized in the same node-link
            // form, with edges under the "links" key.
            py::object col_graph_out = nx.attr("node_link_data")(nx.attr("DiGraph")(), py::arg("edges") = "links");
            py::object table_graph_out =
                nx.attr("node_link_data")(table_dag_with_parents.attr("reverse")(), py::arg("edges") = "links");
            // Third comes an empty dict.
            return py::make_tuple(col_graph_out, table_graph_out, py::dict(), paths);
        });
}

// validate_qualify_columns_errors: a diagnostic for each column of `expression`'s scopes that qualification could
// not resolve, and for each it found ambiguous. The scopes are kept for the column walk of the same tree.
py::list qualification_diagnostics(py::dict g, py::handle expression) {
    py::object select = global(g, "exp").attr("Select");
    py::object get_lowest_cte = global(g, "get_lowest_cte");
    py::object optimize_error = global(g, "OptimizeError");
    py::list diagnostics;
    auto add = [&](const std::string& message) { diagnostics.append(optimize_error(text(message))); };
    py::object scopes = global(g, "traverse_scope")(expression);
    lineage::remember_walked_scopes(expression, scopes);
    for (auto scope : scopes) {
        // Only SELECT scopes are checked; unions and other set operations are skipped.
        if (!py::isinstance(scope.attr("expression"), select)) continue;
        py::object external = scope.attr("external_columns");
        // External columns are reported only for a scope that is not a correlated subquery and has
        // no pivots.
        if (truthy(external) && !truthy(scope.attr("is_correlated_subquery")) && !truthy(scope.attr("pivots"))) {
            for (auto column : external) {
                // Passing a one-item tuple makes get_parents start at the column itself.
                py::object cte = get_lowest_cte(py::make_tuple(column));
                // For example: "Column 'x' could not be resolved in cte: 'orders'. Please qualify
                // this column.", or "…resolved in a subquery of the main clause."
                add("Column '" + utf8(column.attr("sql")(py::arg("comments") = false)) + "' could not be resolved" +
                    place_of(cte, " ", in_subquery(scope, column)) + ". Please qualify this column.");
            }
        }
        for (auto column : scope.attr("unqualified_columns")) {
            py::object cte = get_lowest_cte(py::make_tuple(column));
            // The lead is empty because the text already ends in a blank: "Ambiguous column 'x' in
            // main clause. Please qualify this column."
            add("Ambiguous column '" + utf8(column.attr("sql")(py::arg("comments") = false)) + "' " +
                place_of(cte, "", in_subquery(scope, column)) + ". Please qualify this column.");
        }
    }
    return diagnostics;
}

// `tree` qualified once against `schema` (None: without the catalog). Columns of sources whose columns nothing
// lists are placed first where only one such source can hold them; those that cannot be placed go to `unplaced`.
py::object qualify_once(py::dict g, py::object tree, py::handle schema, py::handle dialect,
                        std::vector<lineage::UnplacedColumn>& unplaced) {
    py::object known = import_from("sqlglot.schema", "ensure_schema")(schema, py::arg("dialect") = dialect);
    // Whether any source's columns are not listed is decided before qualification changes the
    // tree.
    bool unlisted = lineage::reads_unlisted_source(tree, known);
    // Without the catalog every source is unlisted: a column then stays where qualification puts it.
    bool placing = unlisted && !schema.is_none();
    // unplaced is written only when placing. Otherwise it keeps whatever the caller passed in.
    if (placing) unplaced = lineage::place_columns_of_unknown_sources(g, tree, known, dialect);
    // validate_qualify_columns=False keeps qualify from raising on unresolved columns. They are
    // collected afterwards as diagnostics instead.
    py::object qualified = global(g, "qualify")(
        tree, py::arg("dialect") = dialect, py::arg("schema") = schema, py::arg("validate_qualify_columns") = false,
        py::arg("quote_identifiers") = false, py::arg("identify") = false);
    // Attribution to unlisted sources runs on the qualified tree, after qualify has placed what it
    // could.
    if (unlisted) lineage::attribute_to_unlisted_source(g, qualified, known);
    if (lineage::may_turn(qualified)) lineage::expand_alias_refs_over_turns(g, qualified, known);
    return qualified;
}

// qualify_sql_item: the qualified tree and its diagnostics, a column that cannot be placed among them.
py::tuple qualified_with_diagnostics(py::dict g, py::handle ast_, py::handle filtered_schema, py::handle dialect) {
    std::vector<lineage::UnplacedColumn> unplaced;
    py::object qualified, errors;
    auto qualify_with_catalog = [&](py::object tree) {
        // Each attempt clears unplaced first, so only the latest attempt's columns are reported.
        unplaced.clear();
        qualified = qualify_once(g, tree, filtered_schema, dialect, unplaced);
        // The diagnostics pass the columns not placed by; they get records of their own below.
        errors = global(g, "validate_qualify_columns_errors")(qualified);
        // Unplacing follows the diagnostics, which have already been taken from the tree.
        lineage::unplace(unplaced);
    };
    qualify_with_catalog(py::reinterpret_borrow<py::object>(ast_));
    // A query reads the fields of a struct a struct's star gave (`sub.n`, `sub` one of them) once that star is
    // written as its fields.
    if (py::len(errors) > 0 && lineage::expand_struct_stars(g, qualified, filtered_schema, dialect))
        qualify_with_catalog(qualified);
    if (py::len(errors) > 0) {
        // A second attempt without the catalog resolves what the catalog contradicts. Where it cannot qualify at
        // all (sqlglot refuses a correlated subquery over sources of unknown columns), the first attempt and its
        // diagnostics stand.
        py::object retried;
        // A copy is retried, so a retry that raises leaves qualified and errors from the catalog
        // attempt intact.
        try {
            retried = qualify_once(g, qualified.attr("copy")(), py::none(), dialect, unplaced);
        } catch (py::error_already_set& e) {
            // Only OptimizeError is swallowed; any other error propagates.
            if (!e.matches(global(g, "OptimizeError"))) throw;
        }
        // A default py::object is null, so this test fails only when the retry raised.
        if (retried) {
            qualified = retried;
            errors = global(g, "validate_qualify_columns_errors")(qualified);
            // A retry without a catalog never places columns, so the catalog attempt's unplaced
            // columns are dropped along with its diagnostics.
            unplaced.clear();
        }
    }
    // Each column left unplaced adds one OptimizeError, e.g. "Column 'x' in main clause cannot be
    // placed: …", naming the sources that may hold it.
    for (auto& column : unplaced) {
        py::object cte = global(g, "get_lowest_cte")(py::make_tuple(column.column));
        errors.attr("append")(global(g, "OptimizeError")(text(
            "Column '" + utf8(column.column.attr("sql")(py::arg("comments") = false)) + "'" +
            place_of(cte, " ", column.in_subquery) + " cannot be placed: " + utf8(column.sources) +
            ", whose columns are not known, may hold it. Its edges are left out; please qualify this column.")));
    }
    return py::make_tuple(qualified, errors);
}

void bind_qualification(py::dict g) {
    def(g, "validate_qualify_columns_errors", {typed("expression", "E")}, [g](Args& a) -> py::object {
        return qualification_diagnostics(g, a[0]);
    }, returns("List[Exception]"));

    def(g, "qualify_sql_item",
        {typed("ast_", "E"), typed("filtered_schema", "Dict[str, Dict[str, str]]"), typed("dialect", "DBTDialect")},
        [g](Args& a) -> py::object { return qualified_with_diagnostics(g, a[0], a[1], a[2]); },
        returns("Tuple[Expression, List[Exception]]"));

    def(g, "process_qualification_errors",
        {arg("errors"), arg("qualification_errors_it"), arg("k"), arg("v_new"), arg("dialect"), arg("func_rules"),
         arg("node_lookup_inv")},
        [g](Args& a) -> py::object {
            py::object kind = global(g, "ZolvaneErrorType").attr("OPTIMIZE_ERROR");
            // Every error becomes an OPTIMIZE_ERROR record for model k, with the same SQL and
            // rules as context.
            for (auto e : a[1]) {
                py::list one;
                one.append(error_record(g, kind, a[6], a[2], a[3], a[4], e, a[5]));
                a[0].attr("extend")(one);
            }
            // The list is extended in place, and the same list is returned.
            return a[0];
        });

    def(g, "optimize_sql_item",
        {typed("ast_", "E"), typed("filtered_schema", "Dict[str, Dict[str, str]]"), typed("dialect", "DBTDialect"),
         typed("rules", "Sequence[Callable[..., Any]]")},
        [g](Args& a) -> py::object {
            // equal compares by value, so any empty tuple skips optimization, while an empty list
            // would still call optimize.
            if (a[3].equal(py::tuple())) return a[0];
            return global(g, "optimize")(a[0], py::arg("schema") = a[1], py::arg("dialect") = a[2],
                                         py::arg("rules") = a[3]);
        },
        returns("Expression"));

    def(g, "build_cli_error",
        {typed("errors", "List[ZolvaneCliError]"), typed("error_type", "ZolvaneErrorType"),
         typed("node_lookup_inv", "Dict[str, str]"), typed("k", "str"), typed("v_new", "str"),
         typed("dialect", "DBTDialect"), typed("e", "Exception"),
         typed("func_rules", "Sequence[Callable[..., Any]]")},
        [g](Args& a) -> py::object {
            // The record is appended to the caller's list, and nothing is returned.
            a[0].attr("append")(error_record(g, a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
            return py::none();
        });
}

void bind_processing(py::dict g) {
    def(g, "process_sql_item",
        {typed("k", "str"), typed("v", "str"), typed("dialect", "DBTDialect"),
         typed("find_replace_dict", "Dict[str, str]"), typed("schema_replaced", "Dict[str, Any]"),
         typed("errors", "List[ZolvaneCliError]"), typed("node_lookup_inv", "Dict[str, str]"),
         typed("full_optimize", "bool", py::bool_(true))},
        [g](Args& a) -> py::object {
            py::object errors = a[5];
            py::dict compiled_ast_replaced, compiled_sql_replaced;
            // full_optimize chooses between the ten RULES and the empty VALIDATE_RULES, which
            // leaves trees unoptimized.
            py::object func_rules = truthy(a[7]) ? global(g, "RULES") : global(g, "VALIDATE_RULES");
            lineage::PreparedModel model =
                lineage::prepare_model(g, a[0], a[1], a[2], a[3], a[4], errors, a[6],
                                       lineage::SearchPathInUse::current(), func_rules, true);
            // When preparation yields no key, both dicts are returned empty and only errors carry
            // information.
            if (model.key) {
                compiled_sql_replaced[model.key] = model.sql;
                compiled_ast_replaced[model.key] = model.tree;
            }
            return py::make_tuple(compiled_ast_replaced, compiled_sql_replaced, errors);
        },
        returns("Tuple[Dict[str, Expression], Dict[str, str], List[ZolvaneCliError]]"));
}

void bind_driver(py::dict g) {
    def(g, "polyparse",
        {typed("proj", "DBTProject"), typed("node_ids", "Optional[List[str]]", py::none()),
         typed("adj_predecessor_depth", "int", py::int_(0)), typed("adj_successor_depth", "int", py::int_(1)),
         typed("use_for_lineage", "bool", py::bool_(true)), typed("recompile_if_necessary", "bool", py::bool_(true))},
        [g](Args& a) -> py::object {
            py::object proj = a[0];
            // The graph must exist, with sources, before filter_model_graph reads it.
            proj.attr("build_model_graph")(py::arg("include_sources") = true);
            py::object selection = global(g, "filter_model_graph")(proj.attr("model_graph"), a[1], a[2], a[3]);
            lineage::ProjectSql read = lineage::read_project_sql(g, proj, selection, a[5]);

            py::object errors = read.errors;
            py::dict compiled_sql_replaced, compiled_ast_replaced;
            py::object process_sql_item = global(g, "process_sql_item");
            // Both objects live for the whole loop; process_sql_item takes its search path from
            // SearchPathInUse::current().
            lineage::SchemaCache schema_cache(read.schema_replaced, read.dialect, read.spellings);
            lineage::SearchPathInUse search_path(read.search_path);
            for (auto [relation, sql] : read.compiled_sql) {
                // Relations with nothing to prepare produce neither entries nor records.
                if (!lineage::has_sql_to_prepare(sql)) continue;
                py::tuple result = process_sql_item(relation, sql, read.dialect, read.find_replace,
                                                    read.schema_replaced, errors, read.node_lookup_inv,
                                                    py::arg("full_optimize") = a[4]);
                // errors is rebound to each call's returned list, so the next call receives it.
                errors = result[2];
                // A key seen again overwrites the earlier entry.
                compiled_sql_replaced.attr("update")(result[1]);
                compiled_ast_replaced.attr("update")(result[0]);
            }
            // The order of the nine-item tuple is fixed: two SQL/tree dicts (note the SQL dict
            // comes first here), the schema, the two graph views, the errors, the renaming map,
            // the lookup and the paths.
            return py::make_tuple(compiled_sql_replaced, compiled_ast_replaced, read.schema_replaced,
                                  read.table_dag, read.table_dag_with_parents, errors, read.find_replace,
                                  read.node_lookup, read.paths);
        },
        returns("Tuple[Dict[str, str], Dict[str, Any], Dict[str, str], nx.DiGraph, nx.DiGraph, "
                "List[ZolvaneCliError], Dict[str, str], Dict[str, str], Dict[str, Any]]"));
}

void body(py::dict g) {
    // Imports come first, because bind_constants reads the imported rule functions out of the
    // globals.
    bind_imports(g);
    bind_constants(g);
    // The functions, in the module's order.
    bind_tree_helpers(g);      // get_parents, get_lowest_cte, revert_names
    bind_node_transforms(g);   // unquote_identifier .. filter_schema
    bind_selection(g);     // get_node_list, filter_model_graph, get_table_lineage_only
    bind_qualification(g); // validate_qualify_columns_errors .. build_cli_error
    bind_processing(g);
    bind_driver(g);
}

}  // namespace

}  // namespace zv

ZV_MODULE("zolvane.cli.lineage.parse", zv::body);
