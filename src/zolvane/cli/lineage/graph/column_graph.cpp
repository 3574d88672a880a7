#include "zolvane/cli/lineage/graph/column_graph.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <queue>
#include <unordered_set>
#include <utility>

#include "support/cycle_collector.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/lineage/sql/project_sql.hpp"
#include "zolvane/cli/lineage/walk/model_outputs.hpp"

namespace zv::lineage {
namespace {
using namespace pybind11::literals;

std::pair<py::object, py::object> unpack_pair(py::handle item) {
    auto v = unpack(item, 2);
    return {v[0], v[1]};
}

// A record for a model whose lineage is left out, with the model's prepared SQL as context.
py::object model_record(py::dict g, py::handle node_id, const char* kind, py::handle msg, py::handle proj,
                        py::handle sql) {
    py::object error = global(g, "ZolvaneCliError")("node_id"_a = node_id,
                                                    "type"_a = global(g, "ZolvaneErrorType").attr(kind),
                                                    "msg"_a = msg, "dialect"_a = proj.attr("dialect"));
    error.attr("attach_context")("sql"_a = sql, "func_rules"_a = py::list(), "format_sql"_a = false);
    return error;
}

// The record of a model whose catalog entry and SQL differ (ModelOutputs::stale_catalog). What is known is that
// they differ: the catalog may be older than the table, or the table older than the SQL (an incremental model
// keeps its columns when its SQL gains one, a snapshot gains them only when it is taken again, any model changed
// and not run since).
py::str stale_catalog_message(py::handle node_id, py::handle difference) {
    py::tuple parts = py::reinterpret_borrow<py::tuple>(difference);
    bool snapshot = snapshot_id(node_id);
    py::str how = parts.size() == 2
                      ? py::str("The catalog lists {} {} for {}{} but its SQL gives {}")
                            .format(parts[0], parts[0].cast<size_t>() == 1 ? "column" : "columns", node_id,
                                    snapshot ? " besides dbt's snapshot columns" : "", parts[1])
                      : py::str("The catalog lists {} as column {} of {} but its SQL gives {} there")
                            .format(parts[1], parts[0].cast<size_t>() + 1, node_id, parts[2]);
    py::object name = node_id.attr("split")(".")[py::int_(-1)];
    py::str rebuild = snapshot ? py::str("`dbt snapshot --select {}` adds the SQL's new columns to a table older than "
                                         "the SQL")
                               : py::str("`dbt run --full-refresh --select {}` rebuilds a table older than the SQL (an "
                                         "incremental model keeps its columns)");
    return py::str("{}: the table, as the catalog lists it, and the SQL differ in their columns. `dbt docs generate` "
                   "refreshes a catalog older than the table; {}")
        .format(how, rebuild.format(name));
}

// The record of a model's struct stars whose fields are left out (ModelScopes::unfollowed_struct_stars).
py::str unfollowed_struct_stars_message(py::handle stars) {
    bool one = py::len(stars) == 1;
    return py::str("Column lineage cannot tell which columns {} {}: the struct's type is not known, and neither the "
                   "catalog nor a query reading {} names its fields, or more than one source may hold the struct; "
                   "those columns are left out")
        .format(py::str(", ").attr("join")(stars), one ? "gives" : "give", one ? "it" : "them");
}

// The relation part of a column's name: its replaced relation name, up to the first dot.
py::object relation_part(py::handle name) {
    return py::reinterpret_borrow<py::list>(name.attr("split")(".", 1))[0];
}

// The ids of the nodes a model depends on, as the manifest lists them; none where the project has no manifest (a
// stand-in of a caller) or the manifest no such entry.
py::list dependencies(py::handle proj, py::handle node_id) {
    py::object manifest = py::getattr(proj, "manifest", py::none());
    if (!py::isinstance<py::dict>(manifest)) return py::list();
    py::object record = manifest.attr("get")("nodes", py::dict()).attr("get")(node_id);
    if (!py::isinstance<py::dict>(record)) return py::list();
    py::object depends_on = record.attr("get")("depends_on");
    if (!py::isinstance<py::dict>(depends_on)) return py::list();
    py::object nodes = depends_on.attr("get")("nodes");
    return py::isinstance<py::list>(nodes) ? py::reinterpret_borrow<py::list>(nodes) : py::list();
}

uint64_t pair_key(int32_t a, int32_t b) { return (uint64_t(uint32_t(a)) << 32) | uint32_t(b); }

// The nodes of `dag` under `names` (each node's name; nodes of one name are one node) in the order that
// `nx.lexicographical_topological_sort` gives for the graph so relabelled: again and again the smallest name, in
// Python's order, among the nodes that no node still to come points to; a cycle raises networkx's error.
std::vector<py::object> lexicographical_order(py::handle dag, const py::dict& names, py::handle nx) {
    py::dict position;  // name -> its place in `nodes`
    std::vector<py::object> nodes;
    for (py::handle x : dag) {
        py::object name = names[x];
        if (position.contains(name)) continue;
        position[name] = py::int_(nodes.size());
        nodes.push_back(name);
    }
    auto place = [&](py::handle x) { return py::object(position[names[x]]).cast<uint32_t>(); };
    std::vector<std::vector<uint32_t>> targets(nodes.size());
    std::vector<uint32_t> pointed_at(nodes.size(), 0);
    std::unordered_set<uint64_t> seen;  // an edge that the names make twice counts once
    for (py::handle edge : dag.attr("edges")) {
        auto ends = py::reinterpret_borrow<py::tuple>(edge);
        uint32_t from = place(ends[0]), to = place(ends[1]);
        if (!seen.insert(pair_key(static_cast<int32_t>(from), static_cast<int32_t>(to))).second) continue;
        targets[from].push_back(to);
        ++pointed_at[to];
    }
    auto after = [&](uint32_t a, uint32_t b) {
        int smaller = PyObject_RichCompareBool(nodes[b].ptr(), nodes[a].ptr(), Py_LT);
        if (smaller < 0) throw py::error_already_set();
        return smaller == 1;
    };
    std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(after)> free(after);
    for (uint32_t n = 0; n < nodes.size(); ++n)
        if (pointed_at[n] == 0) free.push(n);
    std::vector<py::object> order;
    while (!free.empty()) {
        uint32_t n = free.top();
        free.pop();
        order.push_back(nodes[n]);
        for (uint32_t to : targets[n])
            if (--pointed_at[to] == 0) free.push(to);
    }
    if (order.size() < nodes.size())
        raise(nx.attr("NetworkXUnfeasible"), py::str("Graph contains a cycle or graph changed during iteration"));
    return order;
}

}  // namespace

py::tuple pack_outcome(ModelEdges&& model, const std::function<py::object()>& sql) {
    bool recorded = model.pivoted || model.cycle || model.stale_catalog || !model.unfollowed_struct_stars.empty();
    py::list nodes(model.nodes.size());
    for (size_t i = 0; i < model.nodes.size(); ++i) nodes[i] = std::move(model.nodes[i]);
    std::vector<int32_t> triples;
    triples.reserve(3 * model.edges.size());
    for (const auto& e : model.edges) triples.insert(triples.end(), {e.from, e.to, e.kinds});
    py::bytes edges(reinterpret_cast<const char*>(triples.data()), triples.size() * sizeof(int32_t));
    py::object cycle = model.cycle ? model.cycle : py::object(py::none());
    py::object stale = model.stale_catalog ? model.stale_catalog : py::object(py::none());
    return py::make_tuple(nodes, edges, cycle, py::bool_(model.pivoted), recorded ? sql() : py::object(py::none()),
                          stale, model.unfollowed_struct_stars);
}

ColumnGraph::ColumnGraph(py::dict g, py::object proj, GraphInputs in)
    : g_(g), proj_(std::move(proj)), nx_(global(g, "nx")), in_(std::move(in)) {
    py::dict mapping;  // node id -> replaced relation name
    for (py::handle x : in_.table_dag) {
        py::object replaced = in_.find_replace.attr("get")(in_.node_lookup.attr("get")(x, x), x);
        mapping[x] = replaced;
        name_relation_node(node_ids_, replaced, x);
    }
    order_ = lexicographical_order(in_.table_dag, mapping, nx_);
}

int32_t ColumnGraph::column(py::handle name) {
    PyObject* known = PyDict_GetItemWithError(positions_.ptr(), name.ptr());
    if (known) return static_cast<int32_t>(PyLong_AsLong(known));
    if (PyErr_Occurred()) throw py::error_already_set();
    auto position = static_cast<int32_t>(py::len(columns_));
    positions_[name] = py::int_(position);
    columns_.append(name);
    return position;
}

void ColumnGraph::add(py::handle model_name, py::handle outcome, py::handle errors) {
    auto parts = unpack(outcome, 7);
    py::object node_id = this->node_id(model_name);
    if (truthy(parts[3]))
        errors.attr("append")(model_record(g_, node_id, "MISCELLANEOUS_ERROR",
                                           py::str("Column lineage does not follow a PIVOT or UNPIVOT whose columns "
                                                   "are not known: the columns read through it are left out"),
                                           proj_, parts[4]));
    if (py::len(parts[6]) > 0)
        errors.attr("append")(model_record(g_, node_id, "MISCELLANEOUS_ERROR",
                                           unfollowed_struct_stars_message(parts[6]), proj_, parts[4]));
    if (!parts[2].is_none()) {
        errors.attr("append")(model_record(g_, model_name, "CYCLE_ERROR", py::str("Cycle detected: ") + py::str(parts[2]),
                                           proj_, parts[4]));
        return;
    }
    std::vector<int32_t> at;
    py::dict chosen = chosen_nodes(model_name, node_id);
    for (py::handle node : parts[0]) at.push_back(column(chosen.empty() ? node : as_chosen(node, chosen)));
    py::bytes packed_edges = parts[1];
    std::string_view packed = packed_edges;
    for (size_t offset = 0; offset + 3 * sizeof(int32_t) <= packed.size(); offset += 3 * sizeof(int32_t)) {
        int32_t e[3];
        std::memcpy(e, packed.data() + offset, sizeof(e));
        edges_.push_back({at.at(e[0]), at.at(e[1]), static_cast<uint8_t>(e[2])});
    }
    name_new_columns();
    if (!parts[5].is_none()) {
        // The edges stand under the SQL's names: the record says why no output took the catalog's.
        errors.attr("append")(model_record(g_, node_id, "MISCELLANEOUS_ERROR", stale_catalog_message(node_id, parts[5]),
                                           proj_, parts[4]));
    }
}

const ColumnGraph::NamesBack& ColumnGraph::names_back() {
    if (names_back_) return *names_back_;
    // The project's names back: replaced relation names become dbt unique ids.
    names_back_.emplace();
    for (py::handle item : in_.find_replace.attr("items")()) {
        auto [relation, replaced] = unpack_pair(item);
        names_back_->find_replace_inv[replaced] = relation;
    }
    py::set seen;
    for (py::handle item : in_.node_lookup.attr("items")()) {
        auto [node_id, relation] = unpack_pair(item);
        if (in_.dag_with_parents.contains(node_id) || !truthy(node_id.attr("startswith")("source.")))
            names_back_->lookup_node_inv[relation] = node_id;
        py::object replaced = in_.find_replace.attr("get")(relation);
        if (replaced.is_none()) continue;
        if (seen.contains(replaced)) names_back_->shared.add(replaced);
        seen.add(replaced);
    }
    return *names_back_;
}

py::dict ColumnGraph::chosen_nodes(py::handle model_name, py::handle node_id) {
    py::dict chosen;
    const py::set& shared = names_back().shared;
    if (shared.empty()) return chosen;
    if (shared.contains(model_name)) chosen[model_name] = node_id;
    for (py::handle dependency : dependencies(proj_, node_id)) {
        py::object relation = in_.node_lookup.attr("get")(dependency);
        if (relation.is_none()) continue;
        py::object replaced = in_.find_replace.attr("get")(relation);
        // Of two dependencies of one relation, the first dbt lists.
        if (shared.contains(replaced) && !chosen.contains(replaced)) chosen[replaced] = dependency;
    }
    return chosen;
}

py::object ColumnGraph::as_chosen(py::handle name, const py::dict& chosen) {
    py::object relation = relation_part(name);
    if (!chosen.contains(relation)) return py::reinterpret_borrow<py::object>(name);
    return py::make_tuple(chosen[relation], name);
}

py::object ColumnGraph::output_name_of_chosen(py::handle column) {
    auto [node_id, name] = unpack_pair(column);
    const NamesBack& back = names_back();
    py::dict lookup;
    lookup[back.find_replace_inv[relation_part(name)]] = node_id;
    py::list one;
    one.append(name);
    return py::reinterpret_borrow<py::list>(global(g_, "revert_names")(one, back.find_replace_inv, lookup))[0];
}

void ColumnGraph::name_new_columns() {
    auto count = static_cast<size_t>(py::len(columns_));
    if (named_ == count) return;
    const NamesBack& back = names_back();
    py::list unnamed;
    for (size_t i = named_; i < count; ++i)
        if (!py::isinstance<py::tuple>(columns_[i])) unnamed.append(columns_[i]);
    py::object names = global(g_, "revert_names")(unnamed, back.find_replace_inv, back.lookup_node_inv);
    py::iterator it = py::iter(names);
    for (size_t i = named_; i < count; ++i) {
        py::object name = columns_[i];
        if (py::isinstance<py::tuple>(name)) {
            name = output_name_of_chosen(name);
        } else if (it != py::iterator::sentinel()) {
            name = py::reinterpret_borrow<py::object>(*it);
            ++it;
        }
        PyObject* known = PyDict_GetItemWithError(output_positions_.ptr(), name.ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        if (known) {
            relabelled_.push_back(static_cast<int32_t>(PyLong_AsLong(known)));
            continue;
        }
        relabelled_.push_back(static_cast<int32_t>(py::len(output_names_)));
        output_positions_[name] = py::int_(py::len(output_names_));
        output_names_.append(name);
    }
    named_ = count;
}

py::list ColumnGraph::links(const py::list& nodes) {
    const std::vector<int32_t>& relabelled = relabelled_;
    // Each pair once: the place of its first add (`seq`) and the kinds of its last.
    struct Added {
        uint64_t pair;
        uint32_t seq;
        uint8_t kinds;
    };
    std::vector<Added> added(edges_.size());
    for (size_t i = 0; i < edges_.size(); ++i)
        added[i] = {pair_key(edges_[i].from, edges_[i].to), static_cast<uint32_t>(i), edges_[i].kinds};
    std::vector<Edge>().swap(edges_);
    std::sort(added.begin(), added.end(),
              [](const Added& a, const Added& b) { return a.pair != b.pair ? a.pair < b.pair : a.seq < b.seq; });

    // The pairs after relabelling, (input, output); where several edges become one, the last in the graph's edge
    // order (`order`: by output column, then by first add) gives the kinds.
    struct Link {
        uint64_t pair, order;
        uint8_t kinds;
    };
    std::vector<Link> sorted;
    sorted.reserve(added.size());
    for (size_t i = 0; i < added.size();) {
        size_t last = i;
        while (last + 1 < added.size() && added[last + 1].pair == added[i].pair) ++last;
        auto from = static_cast<int32_t>(added[i].pair >> 32), to = static_cast<int32_t>(added[i].pair & 0xffffffffu);
        sorted.push_back({pair_key(relabelled[to], relabelled[from]), (uint64_t(uint32_t(from)) << 32) | added[i].seq,
                          added[last].kinds});
        i = last + 1;
    }
    std::vector<Added>().swap(added);
    std::sort(sorted.begin(), sorted.end(),
              [](const Link& a, const Link& b) { return a.pair != b.pair ? a.pair < b.pair : a.order > b.order; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const Link& a, const Link& b) { return a.pair == b.pair; }),
                 sorted.end());

    py::str ntype("ntype"), source("source"), target("target");
    py::list out(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        py::dict link;
        auto set = [&](const py::str& key, py::handle value) {
            if (PyDict_SetItem(link.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        };
        set(ntype, kind_names(sorted[i].kinds));
        set(source, PyList_GET_ITEM(nodes.ptr(), static_cast<Py_ssize_t>(sorted[i].pair >> 32)));
        set(target, PyList_GET_ITEM(nodes.ptr(), static_cast<Py_ssize_t>(sorted[i].pair & 0xffffffffu)));
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), link.release().ptr());
    }
    return out;
}

py::object ColumnGraph::table_output() {
    // The reversed copy holds itself through the views networkx keeps on it: made while the collector waits, it is
    // still in its youngest generation once dropped, and the collector's next pass frees it.
    return without_cycle_collection([&] {
        return nx_.attr("node_link_data")(in_.dag_with_parents.attr("reverse")(), "edges"_a = "links");
    });
}

void ColumnGraph::prepare_output() {
    if (table_) return;
    try {
        table_ = table_output();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::tuple ColumnGraph::result(py::handle errors, py::handle file_paths) {
    // Millions of new dictionaries and lists, none in a cycle: the cycle collector would walk the whole heap
    // again and again for nothing while they are made.
    return without_cycle_collection([&] { return build_result(errors, file_paths); });
}

py::tuple ColumnGraph::build_result(py::handle errors, py::handle file_paths) {
    // Catalog columns of the table graph's relations.
    py::set eligible;
    for (py::handle x : in_.dag_with_parents)
        if (in_.node_lookup.contains(x)) eligible.add(in_.find_replace[py::object(in_.node_lookup[x])]);
    for (py::handle item : in_.schema.attr("items")()) {
        auto [k, columns] = unpack_pair(item);
        if (!eligible.contains(k)) continue;
        for (py::handle c : columns)
            if (!str_contains(c, py::str("."))) column(k + py::str(".") + c);
    }
    name_new_columns();
    // From here on the columns are the named ones.
    positions_ = py::dict();
    columns_ = py::list();
    output_positions_ = py::dict();

    // The node-link data of the relabelled graph's reverse, the links running from input to output.
    py::dict col_out;
    col_out["directed"] = true;
    col_out["multigraph"] = false;
    col_out["graph"] = py::dict();
    py::list node_entries(py::len(output_names_));
    for (size_t i = 0; i < node_entries.size(); ++i) node_entries[i] = py::dict("id"_a = output_names_[i]);
    col_out["nodes"] = node_entries;
    col_out["links"] = links(output_names_);
    return py::make_tuple(col_out, table_ ? table_ : table_output(), errors, file_paths);
}

}  // namespace zv::lineage
