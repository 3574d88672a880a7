// zolvane.cli.lineage.lineage: column-level lineage with typed edges over the prepared model trees.
//
// The per-model work (walking sqlglot trees, rendering columns, collecting edges) runs here in C++ on sqlglot's
// node API; networkx only receives each model's finished edge list and the final graphs.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"

#include <pybind11/eval.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv {
namespace {
using namespace pybind11::literals;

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

// Marker that the SQL preparation puts into every replaced relation name.
constexpr std::string_view kMarker = "_____";

// ---------------------------------------------------------------------------------------------------------------
// sqlglot classes, looked up once when the module loads (they are module-level classes of sqlglot).

struct SqlTypes {
    PyTypeObject *expression, *cte, *with, *union_, *select, *table, *column, *where, *having, *qualify, *group,
        *join, *window, *from, *subquery, *udtf, *data_type;
};
SqlTypes T;

PyTypeObject* type_of(py::handle exp, const char* name) {
    return reinterpret_cast<PyTypeObject*>(exp.attr(name).ptr());
}

void load_types(py::handle exp) {
    T = {type_of(exp, "Expression"), type_of(exp, "CTE"),      type_of(exp, "With"),     type_of(exp, "Union"),
         type_of(exp, "Select"),     type_of(exp, "Table"),    type_of(exp, "Column"),   type_of(exp, "Where"),
         type_of(exp, "Having"),     type_of(exp, "Qualify"),  type_of(exp, "Group"),    type_of(exp, "Join"),
         type_of(exp, "Window"),     type_of(exp, "From"),     type_of(exp, "Subquery"), type_of(exp, "UDTF"),
         type_of(exp, "DataType")};
}

bool is_a(py::handle o, PyTypeObject* t) { return PyType_IsSubtype(Py_TYPE(o.ptr()), t); }

std::string_view utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return {p, static_cast<size_t>(n)};
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A column node name without identifier quotes: double quotes and backticks, so names are plain in every dialect.
py::str plain(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s)
        if (ch != '"' && ch != '`') out += ch;
    return py::str(out);
}

// ---------------------------------------------------------------------------------------------------------------
// Tree walks with sqlglot's breadth-first order (Expression.bfs / iter_expressions).

py::handle args_of(py::handle node) {
    static PyObject* key = PyUnicode_InternFromString("args");  // kept for the life of the process
    PyObject* d = PyObject_GetAttr(node.ptr(), key);
    if (!d) throw py::error_already_set();
    Py_DECREF(d);  // the node keeps its args dict alive
    return d;
}

bool is_child(PyObject* v) {
    if (PyType_IsSubtype(Py_TYPE(v), T.expression)) return true;
    if (v == Py_None || PyUnicode_Check(v) || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) return false;
    return PyObject_HasAttrString(v, "parent");
}

template <class Queue>
void push_children(py::handle node, Queue& q) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    py::handle args = args_of(node);
    while (PyDict_Next(args.ptr(), &pos, &k, &v)) {
        if (PyList_CheckExact(v)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
                if (is_child(PyList_GET_ITEM(v, i))) q.push_back(PyList_GET_ITEM(v, i));
        } else if (is_child(v)) {
            q.push_back(v);
        }
    }
}

// Every node of the tree under `root` (root included) in breadth-first order; the tree must not change meanwhile.
template <class Visit>
void walk(py::handle root, Visit&& visit) {
    std::deque<py::handle> q{root};
    while (!q.empty()) {
        py::handle node = q.front();
        q.pop_front();
        visit(node);
        push_children(node, q);
    }
}

std::vector<py::object> find_all(py::handle root, PyTypeObject* type) {
    std::vector<py::object> out;
    walk(root, [&](py::handle n) {
        if (is_a(n, type)) out.push_back(py::reinterpret_borrow<py::object>(n));
    });
    return out;
}

// sqlglot's walk_in_scope: the nodes of one query scope, stopping where a child scope starts.
bool starts_child_scope(py::handle node) {
    if (is_a(node, T.cte)) return true;
    bool subquery = is_a(node, T.subquery), udtf = is_a(node, T.udtf);
    if (subquery || udtf) {
        py::object parent = node.attr("parent");
        if (is_a(parent, T.from) || is_a(parent, T.join) || is_a(parent, T.subquery)) {
            if (udtf) return true;
            py::object this_ = node.attr("this");
            if (truthy(node.attr("alias")) || is_a(this_, T.select) || is_a(this_, T.union_)) return true;
        }
    }
    return is_a(node, T.select) || is_a(node, T.union_);
}

template <class Visit>
void walk_in_scope(py::handle root, Visit& visit) {
    std::deque<py::handle> q{root};
    while (!q.empty()) {
        py::handle node = q.front();
        q.pop_front();
        visit(node);
        if (node.ptr() != root.ptr() && starts_child_scope(node)) {
            if (is_a(node, T.subquery) || is_a(node, T.udtf)) {
                // These arguments of a subquery still belong to the outer scope.
                for (const char* key : {"joins", "laterals", "pivots"}) {
                    py::object items = node.attr("args").attr("get")(key);
                    if (!truthy(items)) continue;
                    for (py::handle item : py::list(items)) walk_in_scope(item, visit);
                }
            }
            continue;
        }
        push_children(node, q);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Projection classes. A projection is "as_is" when every class name that its repr shows at the start or right after
// an "=" is one of the plain ones; the walk below reads those names from the tree instead of rendering the repr.

enum class Verdict { AsIs, Transform, TextDecides };

// The classes that leave a projection "as_is".
bool plain_class_name(std::string_view n) {
    return n == "Select" || n == "Alias" || n == "Column" || n == "Identifier" || n == "DataType";
}

bool plain_class(PyTypeObject* t) {
    static std::unordered_map<PyTypeObject*, bool> known;
    auto it = known.find(t);
    if (it == known.end()) it = known.emplace(t, plain_class_name(t->tp_name)).first;  // heap types: bare name
    return it->second;
}

struct ClassifyWalk {
    bool text_decides = false;

    // A text value shows in the repr as it is; only a "(" in it can add a class-like name there.
    void leaf(PyObject* v) {
        if (text_decides) return;
        py::str s = py::reinterpret_borrow<py::object>(v);
        if (contains(utf8(s), "(")) text_decides = true;
    }

    // The walks below return false as soon as a non-plain class shows (then the projection is a transform).

    // List items show after a line break, not after "=": only what they hold counts.
    bool list_items(PyObject* list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* v = PyList_GET_ITEM(list, i);
            if (PyType_IsSubtype(Py_TYPE(v), T.expression)) {
                if (!node(v)) return false;
            } else if (PyList_Check(v)) {
                if (!list_items(v)) return false;
            } else {
                leaf(v);
            }
        }
        return true;
    }

    bool named(PyObject* v) { return plain_class(Py_TYPE(v)) && node(v); }

    bool node(PyObject* n) {
        py::handle h(n);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        py::handle args = args_of(h);
        while (PyDict_Next(args.ptr(), &pos, &k, &v)) {
            if (v == Py_None) continue;
            if (PyList_Check(v)) {
                if (!list_items(v)) return false;
            } else if (PyType_IsSubtype(Py_TYPE(v), T.expression)) {
                if (!named(v)) return false;
            } else {
                leaf(v);
            }
        }
        py::object type = h.attr("_type");
        if (truthy(type) && !is_a(h, T.data_type)) {
            if (!PyType_IsSubtype(Py_TYPE(type.ptr()), T.expression)) leaf(type.ptr());
            else if (!named(type.ptr())) return false;
        }
        py::object comments = h.attr("comments");
        if (truthy(comments)) {
            if (PyList_Check(comments.ptr())) return list_items(comments.ptr());
            leaf(comments.ptr());
        }
        return true;
    }
};

Verdict classify(py::handle projection) {
    ClassifyWalk w;
    if (!w.named(projection.ptr())) return Verdict::Transform;
    return w.text_decides ? Verdict::TextDecides : Verdict::AsIs;
}

// ---------------------------------------------------------------------------------------------------------------
// Typed edges of one model, collected in C++ and handed to networkx in the order they were first added.

enum EdgeType : uint8_t { AS_IS, TRANSFORM, FILTER, HAVING, QUALIFY, GROUP_BY, JOIN_KEY, N_TYPES };
constexpr std::array<const char*, N_TYPES> kTypeNames = {"as_is", "transform", "filter", "having",
                                                         "qualify", "group_by", "join_key"};

// Which edge kinds the lineage filters enable; no filter enables every kind.
struct Enabled {
    bool as_is, transform, filter, group_by, join_key;

    explicit Enabled(py::handle filters) {
        bool all = !truthy(filters);
        auto on = [&](const char* kind) {
            if (all) return true;
            int r = PySequence_Contains(filters.ptr(), py::str(kind).ptr());
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        as_is = on("as_is");
        transform = on("transform");
        filter = on("filter");
        group_by = on("group_by");
        join_key = on("join_key");
    }
};

class ModelEdges {
public:
    void add(const py::str& from, const py::str& to, EdgeType type) {
        int u = id(from), v = id(to);
        auto key = (static_cast<uint64_t>(u) << 32) | static_cast<uint32_t>(v);
        auto it = index_.find(key);
        if (it != index_.end()) {
            auto& types = edges_[it->second].types;
            for (auto t : types)
                if (t == type) return;
            types.push_back(type);
        } else if (u != v) {
            index_.emplace(key, static_cast<int>(edges_.size()));
            edges_.push_back({u, v, {type}});
        }
    }

    // A DiGraph with the edges in first-added order, each with its ntype list.
    py::object graph(py::handle nx) const {
        py::object g = nx.attr("DiGraph")();
        py::list edges(edges_.size());
        for (size_t i = 0; i < edges_.size(); ++i) {
            py::list ntype;
            for (auto t : edges_[i].types) ntype.append(py::str(kTypeNames[t]));
            edges[i] = py::make_tuple(names_[edges_[i].u], names_[edges_[i].v], py::dict("ntype"_a = ntype));
        }
        g.attr("add_edges_from")(edges);
        return g;
    }

private:
    struct Edge {
        int u, v;
        std::vector<EdgeType> types;
    };

    int id(const py::str& name) {
        auto [it, added] = ids_.emplace(std::string(utf8(name)), static_cast<int>(names_.size()));
        if (added) names_.push_back(name);
        return it->second;
    }

    std::vector<py::str> names_;
    std::unordered_map<std::string, int> ids_;
    std::vector<Edge> edges_;
    std::unordered_map<uint64_t, int> index_;
};

// Column renderings: projection and window columns in the project's dialect without comments, clause columns as
// sqlglot's default rendering (what str() of a column gives). One generator per call instead of one per column.
struct Renderers {
    py::object dialect_gen, default_gen;

    explicit Renderers(py::handle dialect) {
        py::object Dialect = import_from("sqlglot.dialects.dialect", "Dialect");
        dialect_gen = Dialect.attr("get_or_raise")(dialect).attr("generator")("comments"_a = false);
        default_gen = Dialect.attr("get_or_raise")(py::none()).attr("generator")();
    }
    py::str in_dialect(py::handle col) const { return plain(utf8(dialect_gen.attr("generate")(col))); }
    py::str by_default(py::handle col) const { return plain(utf8(default_gen.attr("generate")(col))); }
};

// Output column node of a projection: source name, ".", the projection's alias or name.
py::str output_node(py::handle tbl_name, py::handle sel) {
    py::str name = py::str(tbl_name) + py::str(".") + py::str(sel.attr("alias_or_name"));
    return plain(utf8(name));
}

struct ClauseColumns {
    std::vector<py::str> names;
    std::vector<EdgeType> types;

    void add_columns(py::handle clause, EdgeType type, const Renderers& r) {
        for (auto& c : find_all(clause, T.column)) {
            names.push_back(r.by_default(c));
            types.push_back(type);
        }
    }
};

// The edges of one source (name k, tree) added to the model's edges.
void source_edges(py::dict g, ModelEdges& edges, py::handle k, py::handle tree, const Enabled& on,
                  const Renderers& r) {
    py::object scope = global(g, "build_scope")(tree);
    if (!truthy(scope)) return;
    py::object expression = scope.attr("expression");

    std::vector<py::object> wheres, havings, qualifies, groups, joins, windows;
    auto collect = [&](py::handle n) {
        auto keep = [&](std::vector<py::object>& v) { v.push_back(py::reinterpret_borrow<py::object>(n)); };
        if (is_a(n, T.where)) keep(wheres);
        else if (is_a(n, T.having)) keep(havings);
        else if (is_a(n, T.qualify)) keep(qualifies);
        else if (is_a(n, T.group)) keep(groups);
        else if (is_a(n, T.join)) keep(joins);
        else if (is_a(n, T.window)) keep(windows);
    };
    walk_in_scope(expression, collect);

    // Clause columns in edge order: WHERE, GROUP BY, HAVING, QUALIFY, join ON.
    ClauseColumns clauses;
    if (on.filter)
        for (auto& c : wheres) clauses.add_columns(c, FILTER, r);
    if (on.group_by)
        for (auto& c : groups) clauses.add_columns(c, GROUP_BY, r);
    if (on.filter) {
        for (auto& c : havings) clauses.add_columns(c, HAVING, r);
        for (auto& c : qualifies) clauses.add_columns(c, QUALIFY, r);
    }
    if (on.join_key)
        for (auto& j : joins) {
            py::object cond = j.attr("args").attr("get")("on");
            if (!cond.is_none()) clauses.add_columns(cond, JOIN_KEY, r);
        }

    std::unordered_map<std::string, std::vector<py::str>> named_windows;
    for (auto& w : windows) {
        py::str name = w.attr("name");
        if (utf8(name).empty()) continue;
        std::vector<py::str> cols;
        for (auto& c : find_all(w, T.column)) cols.push_back(r.in_dialect(c));
        named_windows[std::string(utf8(name))] = std::move(cols);
    }

    if (!py::hasattr(expression, "selects")) return;
    // The projection list as it is now: lineage_select replaces it on every pass.
    auto sels = py::reinterpret_steal<py::list>(PySequence_List(expression.attr("selects").ptr()));
    if (!sels) throw py::error_already_set();
    for (py::handle sel : sels) {
        py::object helper = global(g, "lineage_select")(expression, sel);
        if (helper.is_none() || !py::hasattr(helper, "selects")) continue;
        py::object selects = helper.attr("selects");
        if (!truthy(selects)) continue;
        py::object select_ = selects[py::int_(0)];
        py::str from = output_node(k, sel);

        Verdict v = classify(select_);
        if (v == Verdict::TextDecides) {
            py::list names = global(g, "find_characters_between_equal_and_parenthesis")(py::repr(select_));
            v = Verdict::AsIs;
            for (py::handle n : names)
                if (!plain_class_name(utf8(n))) v = Verdict::Transform;
        }
        EdgeType type = v == Verdict::AsIs ? AS_IS : TRANSFORM;
        if (type == AS_IS ? on.as_is : on.transform)
            for (auto& c : find_all(select_, T.column)) edges.add(from, r.in_dialect(c), type);
        if (on.transform)
            for (auto& w : find_all(select_, T.window)) {
                py::str alias = w.attr("alias");
                if (utf8(alias).empty()) continue;
                auto it = named_windows.find(std::string(utf8(alias)));
                if (it == named_windows.end()) continue;
                for (auto& col : it->second) edges.add(from, col, TRANSFORM);
            }
        for (size_t i = 0; i < clauses.names.size(); ++i) edges.add(from, clauses.names[i], clauses.types[i]);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Sources of one model.

py::list union_helper(py::handle ast, py::handle name_override) {
    py::object name = name_override.is_none() ? py::object(ast.attr("alias"))
                                               : py::reinterpret_borrow<py::object>(name_override);
    py::list out;
    auto unions = find_all(ast, T.union_);
    if (unions.empty()) {
        py::object this_ = ast.attr("this");
        out.append(py::make_tuple(name, is_a(this_, T.select) ? this_ : py::reinterpret_borrow<py::object>(ast)));
        return out;
    }
    for (auto& u : unions)
        for (const char* side_name : {"left", "right"}) {
            py::object side = u.attr(side_name);
            if (side.is_none() || is_a(side, T.union_)) continue;
            py::tuple pair = py::make_tuple(name, side);
            if (!out.contains(pair)) out.append(pair);
        }
    return out;
}

std::pair<py::object, py::object> unpack_pair(py::handle item) {
    auto v = unpack(item, 2);
    return {v[0], v[1]};
}

// The model's named sources: its common table expressions' (detached from the tree), then its own query.
py::list model_sources(py::dict g, py::handle model_ast, py::handle model_name) {
    py::list sources;
    for (auto& cte : find_all(model_ast, T.cte)) {
        for (py::handle s : global(g, "union_helper")(cte)) sources.append(s);
        cte.attr("pop")();
    }
    for (auto& with : find_all(model_ast, T.with)) with.attr("pop")();
    for (py::handle s : global(g, "union_helper")(model_ast, model_name)) sources.append(s);
    return sources;
}

// Inside each source, column qualifiers that are table aliases become the table names.
void resolve_aliases(const py::list& sources, const std::unordered_set<std::string>& dag_nodes) {
    std::vector<std::string> names;
    for (py::handle s : sources) names.emplace_back(utf8(py::str(unpack_pair(s).first)));

    for (size_t i = 0; i < sources.size(); ++i) {
        auto [n, tree] = unpack_pair(py::object(sources[i]));
        std::unordered_set<std::string> earlier;  // sources before i - 1, other than this one's name
        for (size_t j = 0; i > 0 && j + 1 < i; ++j)
            if (names[j] != names[i]) earlier.insert(names[j]);

        std::vector<py::object> tables, columns;
        walk(tree, [&](py::handle x) {
            if (is_a(x, T.table)) tables.push_back(py::reinterpret_borrow<py::object>(x));
            else if (is_a(x, T.column)) columns.push_back(py::reinterpret_borrow<py::object>(x));
        });
        std::vector<std::string> qualifiers;
        for (auto& c : columns) qualifiers.emplace_back(utf8(c.attr("table")));

        for (auto& tbl : tables) {
            py::str alias = tbl.attr("alias"), name = tbl.attr("name");
            std::string a(utf8(alias));
            for (size_t c = 0; c < columns.size(); ++c) {
                const std::string& q = qualifiers[c];
                if (dag_nodes.count(q) || earlier.count(q) || q != a) continue;
                columns[c].attr("set")("table", name);
                qualifiers[c] = utf8(name);
            }
            if (!a.empty() && a != utf8(name)) tbl.attr("set")("alias", name);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Reduction of one model's graph and the merge into the project's column graph.

// Reduces `g` to relation columns and merges it into `col_graph` in place (as nx.compose would, without copying
// the project graph); a cycle among intermediate columns becomes a record in `errors` instead.
void reduce_and_merge(py::dict g, py::object graph, py::handle col_graph, py::handle model_name, py::handle proj,
                      py::handle compiled_sql, py::handle errors) {
    py::object nx = global(g, "nx");
    py::list dotless, intermediate;
    for (py::handle n : graph)
        if (!contains(utf8(n), ".")) dotless.append(n);
    graph.attr("remove_nodes_from")(dotless);
    for (py::handle n : graph)
        if (!contains(utf8(n), kMarker)) intermediate.append(n);
    py::object sub = graph.attr("subgraph")(intermediate);
    try {
        py::list order(nx.attr("lexicographical_topological_sort")(sub));
        for (py::handle node : order)
            graph = global(g, "remove_node_and_reconnect")(graph, node, "preserve_ntype"_a = true);
        col_graph.attr("add_nodes_from")(graph);
        col_graph.attr("add_edges_from")(graph.attr("edges")("data"_a = true));
    } catch (py::error_already_set& e) {
        if (!e.matches(nx.attr("NetworkXUnfeasible"))) throw;
        py::object cycle = nx.attr("find_cycle")(sub);
        py::object error = global(g, "ZolvaneCliError")(
            "node_id"_a = model_name, "type"_a = global(g, "ZolvaneErrorType").attr("CYCLE_ERROR"),
            "msg"_a = py::str("Cycle detected: ") + py::str(cycle), "dialect"_a = proj.attr("dialect"));
        error.attr("attach_context")("sql"_a = compiled_sql[model_name], "func_rules"_a = py::list(),
                                     "format_sql"_a = false);
        errors.attr("append")(error);
    }
}

// ---------------------------------------------------------------------------------------------------------------

py::object get_lineage(py::dict g, Args& a) {
    py::object proj = a[0], filters = a[4];
    py::object nx = global(g, "nx");
    auto parsed = unpack(global(g, "polyparse")(proj, a[1], a[2], a[3], true, "recompile_if_necessary"_a = a[5]), 9);
    py::object compiled_sql = parsed[0], compiled_ast = parsed[1], schema = parsed[2], table_dag = parsed[3],
               dag_with_parents = parsed[4], errors = parsed[5], find_replace = parsed[6], node_lookup = parsed[7],
               file_paths = parsed[8];

    py::dict mapping;
    for (py::handle x : table_dag)
        mapping[x] = find_replace.attr("get")(node_lookup.attr("get")(x, x), x);
    table_dag = nx.attr("relabel_nodes")(table_dag, mapping);
    py::object col_graph = nx.attr("DiGraph")();

    std::vector<py::object> models;
    for (py::handle m : nx.attr("lexicographical_topological_sort")(table_dag))
        if (compiled_ast.contains(m)) models.push_back(py::reinterpret_borrow<py::object>(m));

    std::unordered_set<std::string> dag_nodes;
    for (py::handle n : table_dag)
        if (PyUnicode_Check(n.ptr())) dag_nodes.emplace(utf8(n));

    Enabled on(filters);
    Renderers renderers(proj.attr("dialect"));
    for (auto& model_name : models) {
        py::object model_ast = compiled_ast[model_name];
        py::list sources = model_sources(g, model_ast, model_name);
        resolve_aliases(sources, dag_nodes);
        ModelEdges edges;
        for (py::handle s : sources) {
            auto [k, tree] = unpack_pair(s);
            source_edges(g, edges, k, tree, on, renderers);
        }
        reduce_and_merge(g, edges.graph(nx), col_graph, model_name, proj, compiled_sql, errors);
    }

    // Catalog columns of the table graph's relations.
    py::set eligible;
    for (py::handle x : dag_with_parents)
        if (node_lookup.contains(x)) eligible.add(find_replace[py::object(node_lookup[x])]);
    for (py::handle item : schema.attr("items")()) {
        auto [k, columns] = unpack_pair(item);
        if (!eligible.contains(k)) continue;
        for (py::handle c : columns) {
            if (contains(utf8(c), ".")) continue;
            py::object col_name = k + py::str(".") + c;
            if (!col_graph.contains(col_name)) col_graph.attr("add_node")(col_name);
        }
    }

    // The project's names back: replaced relation names become dbt unique ids.
    py::dict find_replace_inv, lookup_node_inv;
    for (py::handle item : find_replace.attr("items")()) {
        auto [relation, replaced] = unpack_pair(item);
        find_replace_inv[replaced] = relation;
    }
    for (py::handle item : node_lookup.attr("items")()) {
        auto [node_id, relation] = unpack_pair(item);
        if (dag_with_parents.contains(node_id) || utf8(node_id).rfind("source.", 0) != 0)
            lookup_node_inv[relation] = node_id;
    }
    py::object nodes = col_graph.attr("nodes");
    py::object names = global(g, "revert_names")(nodes, find_replace_inv, lookup_node_inv);
    py::dict col_mapping;
    {
        py::iterator it = py::iter(names);
        for (py::handle n : nodes) {
            if (it == py::iterator::sentinel()) break;
            col_mapping[n] = *it;
            ++it;
        }
    }
    py::object relabelled = nx.attr("relabel_nodes")(col_graph, col_mapping);
    py::object col_out = nx.attr("node_link_data")(relabelled.attr("reverse")(), "edges"_a = "links");
    py::object table_out = nx.attr("node_link_data")(dag_with_parents.attr("reverse")(), "edges"_a = "links");
    return py::make_tuple(col_out, table_out, errors, file_paths);
}

void body(py::dict g) {
    g["__doc__"] = kDoc;
    g["re"] = py::module_::import("re");
    py::object typing = py::module_::import("typing");
    g["t"] = typing;
    for (const char* name : {"Dict", "List", "Optional", "Tuple", "Union"}) g[name] = typing.attr(name);
    g["nx"] = py::module_::import("networkx");
    g["Expression"] = import_from("sqlglot", "Expression");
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
    load_types(py::object(g["exp"]));

    // Declared types are evaluated as a def statement would, without adding names to the module.
    auto ann = [g](const char* text) { return py::eval(text, g.attr("copy")()); };
    py::object str_t = ann("str");

    def(g, "find_characters_between_equal_and_parenthesis", {arg("text")}, [g](Args& a) -> py::object {
        return global(g, "re").attr("findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", a[0]);
    });

    def(g, "lineage_select", {arg_ann("expression", g["E"]), arg_ann("sel", g["E"])},
        [](Args& a) -> py::object {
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

ZV_MODULE("zolvane.cli.lineage.lineage", zv::body);
