/*
 * Reports each column or whole-row read under an expression, with the scope it belongs to and a
 * Kind telling how it is used. `of` drives a breadth-first queue of `Read` items. `push` moves a
 * node that opens a known scope into that scope and routes query scopes to `query_parts`, which
 * gives each clause its kind under a projection. `join_parts` and `of_join_condition` tell join
 * keys from filters. `named_window` follows windows named in a WINDOW clause, and
 * `of_lateral_rows`, `all_grouped` and `aggregate` handle LATERAL row filters and GROUP BY ALL.
 */
#include "zolvane/cli/lineage/walk/column_reads.hpp"

#include <Python.h>

#include <algorithm>
#include <utility>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/list_elements.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// An args key that is not a text never matches.
bool key_is(py::handle key, const char* name) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
}

// Climbs through Subquery and Paren wrappers, so `EXISTS ((SELECT ...))` also counts as under
// EXISTS.
bool under_exists(py::handle query) {
    py::object up = query.attr("parent");
    while (is_a(up, T.subquery) || is_a(up, T.paren)) up = up.attr("parent");
    return is_a(up, T.exists);
}

}  // namespace

// The passed scope applies only until a node that opens its own scope is met; from there its reads
// belong to that scope. A scope whose `query` is set is read clause by clause through
// `query_parts`, not by its plain children.
void ColumnReads::push(std::deque<Read>& queue, py::object node, int scope, Kind kind, Read::What what) const {
    int found = scopes_.of_expression(node);
    if (found >= 0) {
        scope = found;
        if (scopes_[scope].query) what = Read::QUERY;
    }
    queue.push_back({std::move(node), scope, kind, what});
}

// `windows_read` lives for one call, so within it each named window is followed at most once per
// kind.
void ColumnReads::of(py::handle root, int s, Kind kind, const Sink& sink) const {
    std::deque<Read> queue;
    std::vector<std::pair<PyObject*, Kind>> windows_read;
    queue.push_back({py::reinterpret_borrow<py::object>(root), s, kind, Read::EXPRESSION});
    while (!queue.empty()) {
        Read r = std::move(queue.front());
        queue.pop_front();
        // QUERY and JOIN items are dispatched by how they were pushed, before any test of the
        // node's class.
        if (r.what == Read::QUERY) {
            query_parts(r, queue);
        } else if (r.what == Read::JOIN) {
            join_parts(r, queue, sink);
        } else if (is_a(r.node, T.column) || is_a(r.node, T.table_column)) {
            sink(r.node, r.scope, r.kind);
        } else if (is_a(r.node, T.pivot)) {
            // Read through the columns that read its outputs.
        } else if (std::optional<py::object> element = picked_list_element(r.node)) {
            // When a list element is picked, only that element is read, with the scope and kind of
            // the subscript; a None pick reads nothing.
            if (!element->is_none()) push(queue, std::move(*element), r.scope, r.kind);
        } else {
            // A node's own children are queued first, then a window's named base or the condition
            // of a FILTER clause.
            for (auto& child : children(r.node)) push(queue, std::move(child), r.scope, r.kind);
            if (is_a(r.node, T.window)) {
                named_window(r, windows_read, queue);
            } else if (is_a(r.node, T.filter) && (r.kind == AS_IS || r.kind == TRANSFORM)) {
                // agg(...) FILTER (WHERE ...) under a projection: the projection reads the condition, which also
                // filters the rows the aggregate reads.
                push(queue, get_arg(r.node, "expression"), r.scope, FILTER);
            }
        }
    }
}

// OVER w, OVER (w ...) and WINDOW w2 AS (w ...) build on the named window w of their query (the last one of that
// name): what it reads is read with the kind of what builds on it, once per kind, so a chain of any length ends
// and a cycle does not loop.
void ColumnReads::named_window(const Read& window, std::vector<std::pair<PyObject*, Kind>>& read,
                               std::deque<Read>& queue) const {
    // A window's `alias` holds the name of the window it builds on. Without a scope there is no
    // query whose WINDOW clause could be searched.
    py::object base = get_arg(window.node, "alias");
    if (base.is_none() || window.scope < 0) return;
    py::str name = name_of(base);
    py::object named;
    for (py::handle definition : list_arg(scopes_[window.scope].expression, "windows"))
        if (name_of(get_arg(definition, "this")).equal(name)) named = py::reinterpret_borrow<py::object>(definition);
    if (!named) return;
    // The key pairs the definition's identity with the kind. With `w1 AS (w2)` and `w2 AS (w1)`,
    // the second visit of `w1` under the same kind returns here.
    std::pair<PyObject*, Kind> key{named.ptr(), window.kind};
    if (std::find(read.begin(), read.end(), key) != read.end()) return;
    read.push_back(key);
    queue.push_back({std::move(named), window.scope, window.kind, Read::EXPRESSION});
}

// Clauses take new kinds only when the query is read as a projection (AS_IS or TRANSFORM); under
// any other kind every clause keeps the incoming kind. A query under EXISTS has its select list
// skipped, and only its other clauses are read.
void ColumnReads::query_parts(const Read& query, std::deque<Read>& queue) const {
    bool projection = query.kind == AS_IS || query.kind == TRANSFORM;
    bool exists = under_exists(query.node);
    py::object args = args_of(query.node);
    for (auto [key, value] : py::dict(args)) {
        Kind kind = query.kind;
        Read::What what = Read::EXPRESSION;
        if (key_is(key, "expressions")) {
            if (exists) continue;
        } else if (key_is(key, "windows")) {
            continue;  // read where a window builds on one of them
        } else if (projection) {
            if (key_is(key, "where")) kind = FILTER;
            else if (key_is(key, "group")) kind = GROUP_BY;
            else if (key_is(key, "having")) kind = HAVING;
            else if (key_is(key, "qualify")) kind = QUALIFY;
            else if (key_is(key, "joins")) what = Read::JOIN;
        }
        std::vector<py::object> parts;
        add_child(parts, value.ptr());
        for (auto& part : parts) push(queue, std::move(part), query.scope, kind, what);
        // For example, `SELECT a, sum(b) ... GROUP BY ALL` also reads `a` as GROUP_BY, since it is
        // the projection that does not aggregate.
        if (projection && key_is(key, "group"))
            for (auto& grouped : all_grouped(query.node, value, query.scope))
                push(queue, std::move(grouped), query.scope, GROUP_BY);
    }
}

// The ON condition goes to the sink directly through `of_join_condition`, so that its kind is
// chosen per conjunct. The joined source and the join's other args go back into the queue with the
// join's kind.
void ColumnReads::join_parts(const Read& join, std::deque<Read>& queue, const Sink& sink) const {
    py::object args = args_of(join.node);
    for (auto [key, value] : py::dict(args)) {
        if (key_is(key, "on")) {
            of_join_condition(py::reinterpret_borrow<py::object>(value), join.scope, sink);
            continue;
        }
        std::vector<py::object> parts;
        add_child(parts, value.ptr());
        for (auto& part : parts) push(queue, std::move(part), join.scope, join.kind);
    }
}

// Only an inner LATERAL (no side) over a subquery whose Select opens a known scope is handled. Its
// WHERE, HAVING and QUALIFY, and the ON of its own inner joins, are reported as FILTER in the
// subquery's scope.
void ColumnReads::of_lateral_rows(py::handle join, int s, const Sink& sink) const {
    py::object lateral = get_arg(join, "this");
    if (!is_a(lateral, T.lateral) || truthy(get_arg(join, "side"))) return;
    py::object inner = get_arg(lateral, "this");
    if (!is_a(inner, T.subquery)) return;
    py::object query = inner.attr("unnest")();
    int q = scopes_.of_expression(query);
    if (q < 0 || !is_a(query, T.select)) return;
    if (get_arg(query, "group").is_none() && get_arg(query, "having").is_none()) {
        bool one_row = false;
        for (py::handle projection : query.attr("selects")) one_row = one_row || aggregate(projection, q);
        // Without GROUP BY or HAVING, a projection that aggregates makes the subquery return one
        // row, so its filters are not reported.
        if (one_row) return;
    }
    for (const char* clause : {"where", "having", "qualify"}) {
        py::object found = get_arg(query, clause);
        if (!found.is_none()) of(found, q, FILTER, sink);
    }
    for (py::handle inner_join : list_arg(query, "joins")) {
        py::object on = get_arg(inner_join, "on");
        // Only joins without a side have their ON reported; an outer join's condition keeps its
        // rows and is not reported.
        if (!on.is_none() && !truthy(get_arg(inner_join, "side"))) of(on, q, FILTER, sink);
    }
}

std::vector<py::object> ColumnReads::all_grouped(py::handle query, py::handle group, int s) const {
    std::vector<py::object> grouped;
    // Returns nothing unless the clause is a Group with its `all` flag set.
    if (!is_a(group, T.group) || !truthy(get_arg(group, "all"))) return grouped;
    for (py::handle projection : query.attr("selects"))
        if (!aggregate(projection, s)) grouped.push_back(py::reinterpret_borrow<py::object>(projection));
    return grouped;
}

// Whether the projection aggregates: an aggregate function in it, outside nested queries. The function a
// window applies is no aggregate of the query, though its arguments may hold one (sum(sum(x)) over ()).
bool ColumnReads::aggregate(py::handle projection, int s) const {
    bool found = false;
    walk(projection, [&](const py::object& n) {
        if (found) return false;
        int scope = scopes_.of_expression(n);
        // Nodes that open another scope, such as nested queries, are not searched.
        if (scope >= 0 && scope != s) return false;
        if (is_a(n, T.agg_func)) {
            py::object parent = n.attr("parent");
            // For `sum(sum(x)) OVER ()`, the outer sum is the window's `this` and is passed over,
            // while the walk goes on into it and finds the inner sum.
            found = !(is_a(parent, T.window) && get_arg(parent, "this").is(n));
        }
        return !found;
    });
    return found;
}

void ColumnReads::of_join_condition(py::handle condition, int s, const Sink& sink) const {
    if (condition.is_none()) return;
    // Splits the condition into conjuncts, unwrapping AND and parentheses, and gives each conjunct
    // its own kind.
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(condition)};
    while (!pending.empty()) {
        py::object c = std::move(pending.back());
        pending.pop_back();
        if (is_a(c, T.and_)) {
            pending.push_back(get_arg(c, "expression"));
            // `this` is pushed last so that it is popped first, which keeps the conjuncts in their
            // left-to-right order.
            pending.push_back(get_arg(c, "this"));
            continue;
        }
        if (is_a(c, T.paren)) {
            pending.push_back(get_arg(c, "this"));
            continue;
        }
        std::vector<std::pair<py::object, int>> columns;
        std::vector<py::str> relations;
        of(c, s, FILTER, [&](py::handle col, int cs, Kind) {
            columns.emplace_back(py::reinterpret_borrow<py::object>(col), cs);
            // Columns from nested scopes are still reported, but only this scope's columns count
            // toward the relations a conjunct joins.
            if (cs != s) return;
            // A whole row's relation is its name.
            py::str qualifier(col.attr(is_a(col, T.column) ? "table" : "name"));
            for (auto& r : relations)
                if (r.equal(qualifier)) return;
            relations.push_back(qualifier);
        });
        // In `a.id = b.id AND a.x > 0`, the first conjunct names two relations and is a JOIN_KEY,
        // while the second names one and is a FILTER.
        Kind kind = relations.size() >= 2 ? JOIN_KEY : FILTER;
        for (auto& [col, cs] : columns) sink(col, cs, kind);
    }
}

}  // namespace zv::lineage
