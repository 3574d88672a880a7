// zolvane.cli.utils.graphs: node removal with reconnection, ancestor selection, sorting and label pushing on
// networkx graphs. The two loops that run over whole model and column graphs are done here in C++ on the
// graphs' adjacency mappings; everything else is networkx's.
#include <Python.h>

#include <utility>
#include <vector>

#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

py::object steal_or_throw(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// `x.startswith(prefix)`, without a method call for texts.
bool starts_with(py::handle x, const char* prefix) {
    if (PyUnicode_Check(x.ptr())) {
        py::str p(prefix);
        Py_ssize_t r = PyUnicode_Tailmatch(x.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truthy(x.attr("startswith")(prefix));
}

// The nodes of networkx's dfs_tree(dag, source, depth_limit): the source, then the nodes in the order a
// depth-first search along `adj` discovers them, a node being expanded only where it is first discovered and
// while its depth is below the limit.
py::list depth_limited_tree(py::handle adj, py::handle source, long long limit) {
    py::list nodes;
    py::set visited;
    nodes.append(source);
    visited.add(source);
    std::vector<py::object> iters;
    iters.push_back(steal_or_throw(PyObject_GetIter(adj[source].ptr())));
    long long depth_now = 1;
    while (!iters.empty()) {
        PyObject* it = iters.back().ptr();
        bool descended = false;
        while (PyObject* raw = PyIter_Next(it)) {
            py::object child = py::reinterpret_steal<py::object>(raw);
            if (visited.contains(child)) continue;
            nodes.append(child);
            visited.add(child);
            if (depth_now < limit) {
                iters.push_back(steal_or_throw(PyObject_GetIter(adj[child].ptr())));
                ++depth_now;
                descended = true;
                break;
            }
        }
        if (descended) continue;
        if (PyErr_Occurred()) throw py::error_already_set();
        iters.pop_back();
        --depth_now;
    }
    return nodes;
}

// The nodes that dfs_tree(dag, source=node, depth_limit=depth) holds. Unusual inputs (a node the graph does
// not hold, a depth that is not an integer, a graph without adjacency mapping) go to networkx itself, so its
// own errors and rules apply.
py::object tree_nodes(py::dict g, py::handle dag, py::handle node, py::handle depth) {
    long long limit = 0;
    int overflow = 0;
    if (depth.is_none()) {
        limit = static_cast<long long>(py::len(dag));
    } else if (PyLong_Check(depth.ptr())) {
        limit = PyLong_AsLongLongAndOverflow(depth.ptr(), &overflow);
    } else {
        overflow = 1;
    }
    if (!overflow && PyObject_HasAttrString(dag.ptr(), "_adj")) {
        py::object adj = dag.attr("_adj");
        if (adj.contains(node)) return depth_limited_tree(adj, node, limit);
    }
    py::object tree = global(g, "nx").attr("dfs_tree")(dag, py::arg("source") = node, py::arg("depth_limit") = depth);
    return tree.attr("nodes");
}

// Each item once, in the order first met: an order taken from a set would follow string hashing and change from
// run to run.
void append_new(py::list& out, py::set& seen, py::handle items) {
    for (py::handle item : items) {
        if (seen.contains(item)) continue;
        seen.add(item);
        out.append(item);
    }
}

py::list distinct(py::handle items, bool exclude_sources) {
    py::list unique;
    py::set seen;
    append_new(unique, seen, items);
    py::list out;
    for (py::handle id : unique)
        if (!exclude_sources || (!starts_with(id, "source.") && !starts_with(id, "seed."))) out.append(id);
    return out;
}

void body(py::dict g) {
    g["copy"] = py::module_::import("copy");
    g["nx"] = py::module_::import("networkx");
    py::object builtins = py::module_::import("builtins");
    py::object list_t = builtins.attr("list"), str_t = builtins.attr("str"), bool_t = builtins.attr("bool");
    py::object digraph = g["nx"].attr("DiGraph");

    def(g, "list_union", {arg_ann("l1", list_t), arg_ann("l2", list_t)}, [](Args& a) -> py::object {
        py::list out;
        py::set seen;
        append_new(out, seen, a[0]);
        append_new(out, seen, a[1]);
        return out;
    }, {.return_annotation = list_t});

    def(g, "remove_node_and_reconnect",
        {arg_ann("g", digraph), arg_ann("node", str_t), arg_ann("preserve_ntype", bool_t, py::bool_(false))},
        [g](Args& a) -> py::object {
            py::object graph = a[0], node = a[1];
            bool directed = truthy(graph.attr("is_directed")());
            std::vector<py::object> sources, targets;
            // A node the graph does not hold adds nothing; networkx then reports it on removal.
            if (graph.contains(node)) {
                for (py::handle s : graph.attr(directed ? "pred" : "adj")[node]) sources.emplace_back(py::reinterpret_borrow<py::object>(s));
                for (py::handle t : graph.attr(directed ? "succ" : "adj")[node]) targets.emplace_back(py::reinterpret_borrow<py::object>(t));
            }
            std::vector<std::pair<py::object, py::object>> new_edges;
            for (auto& s : sources)
                for (auto& t : targets)
                    if (!s.equal(t)) new_edges.emplace_back(s, t);
            if (truthy(a[2])) {
                py::object list_union = global(g, "list_union");
                py::str ntype("ntype");
                // Edge data straight from the adjacency dicts when the graph has them (views have not, and
                // cannot take new edges anyway); new edges go through networkx.
                py::object adj = py::getattr(graph, "_adj", py::none());
                bool dicts = PyDict_Check(adj.ptr());
                auto data = [&](py::handle u, py::handle v) -> py::object {
                    if (!dicts) return graph[u][v];
                    PyObject* row = PyDict_GetItemWithError(adj.ptr(), u.ptr());
                    PyObject* cell = row ? PyDict_GetItemWithError(row, v.ptr()) : nullptr;
                    if (!cell) {
                        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, row ? v.ptr() : u.ptr());
                        throw py::error_already_set();
                    }
                    return py::reinterpret_borrow<py::object>(cell);
                };
                auto has_edge = [&](py::handle u, py::handle v) -> bool {
                    if (!dicts) return truthy(graph.attr("has_edge")(u, v));
                    return py::reinterpret_borrow<py::dict>(adj[u]).contains(v);
                };
                for (auto& [s, t] : new_edges) {
                    py::object merged = list_union(data(s, node)[ntype], data(node, t)[ntype]);
                    if (has_edge(s, t)) {
                        merged = list_union(data(s, t)[ntype], merged);
                    } else {
                        graph.attr("add_edge")(s, t);
                    }
                    data(s, t)[ntype] = merged;
                }
            } else {
                py::list pairs;
                for (auto& [s, t] : new_edges) pairs.append(py::make_tuple(s, t));
                graph.attr("add_edges_from")(pairs);
            }
            graph.attr("remove_node")(node);
            return graph;
        },
        {.return_annotation = digraph});

    def(g, "add_parents",
        {arg_ann("dag", digraph), arg_ann("cur_outs", list_t), arg_ann("node_list", list_t),
         arg_ann("depth_increases", list_t), arg_ann("exclude_sources", list_t)},
        [g](Args& a) -> py::object {
            py::object dag = a[0], cur_outs = a[1], node_list = a[2], depths = a[3], excludes = a[4];
            py::int_ zero(0);
            const Py_ssize_t count = py::len(cur_outs);
            for (Py_ssize_t i = 0; i < count; ++i) {
                py::object out = cur_outs[py::int_(i)];
                for (py::handle id : node_list) {
                    out.attr("append")(id);
                    py::object depth = depths[py::int_(i)];
                    if (depth.not_equal(zero)) out.attr("extend")(tree_nodes(g, dag, id, depth));
                }
                cur_outs[py::int_(i)] = distinct(out, truthy(excludes[py::int_(i)]));
            }
            return cur_outs;
        },
        {.return_annotation = list_t});

    def(g, "sort_graph_alphabetically", {arg_ann("G", digraph)}, [](Args& a) -> py::object {
        py::object sorted_nodes = py::module_::import("builtins").attr("sorted")(a[0].attr("nodes"));
        return a[0].attr("subgraph")(sorted_nodes);
    }, {.return_annotation = digraph});

    def(g, "filter_and_apply_label_to_descendants", {arg("g_orig"), arg("nodes"), arg("label")},
        [g](Args& a) -> py::object {
            py::object nx = global(g, "nx");
            py::object graph = global(g, "copy").attr("deepcopy")(a[0]);
            py::object label = a[2];
            py::set keep;
            for (py::handle id : a[1]) {
                for (py::handle d : nx.attr("descendants")(graph, id)) keep.add(d);
                keep.add(id);
            }
            py::list drop;
            for (py::handle n : graph.attr("nodes"))
                if (!keep.contains(n)) drop.append(n);
            graph.attr("remove_nodes_from")(drop);

            py::set visited;
            py::object edges = graph.attr("edges");
            for (py::handle node : nx.attr("topological_sort")(graph)) {
                for (py::handle e : graph.attr("out_edges")(node)) {
                    if (visited.contains(e)) continue;
                    py::object value = edges[e].attr("get")(label);
                    if (value.is_none()) continue;
                    py::tuple edge = py::reinterpret_borrow<py::tuple>(e);
                    for (py::handle below : nx.attr("dfs_edges")(graph, edge[1])) {
                        visited.add(below);
                        edges[below][label] = value;
                    }
                }
            }
            py::object node_attrs = graph.attr("nodes");
            for (py::handle item : edges.attr("__call__")(py::arg("data") = true)) {
                py::tuple uvd = py::reinterpret_borrow<py::tuple>(item);
                py::object data = uvd[2];
                if (data.contains(label)) node_attrs[uvd[1]][label] = data[label];
            }
            return graph;
        });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.graphs", zv::body);
