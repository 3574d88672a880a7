/*
 * Collects, query by query in tree order, each projection, WHERE condition and UNPIVOT entry that
 * gives a set of columns, and leaves those DuckDB would refuse or that cannot be unpacked. A
 * projection that is itself a star filter is taken whole; the others go through add, which looks
 * for COLUMNS nodes. ready_spreads then walks sqlglot's scopes from each spread's query through
 * its sources and keeps only spreads reading no query that still holds one. Leaving a spread marks
 * both its item and the tree in their `meta`, so a later find_spreads over the same tree skips it.
 */
#include "zolvane/cli/lineage/column_sets/spread_search.hpp"

#include <unordered_set>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/column_sets/column_name_filters.hpp"
#include "zolvane/cli/lineage/column_sets/unpacked_columns.hpp"
#include "zolvane/cli/lineage/pivots/unpivot_spreads.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The mark, in the `meta` of a projection left as written and of the tree that holds it.
const char* const kUnfollowed = "zolvane_unfollowed_spread";

// Adds the spread of COLUMNS(...) under `inner`, if any, to `found`.
void add(std::vector<Spread>& found, py::handle exp, LeftSpreads& left, const py::object& select, py::handle item,
         const py::object& inner, const py::object& unpivot = {}) {
    // columns_nodes stops at nested queries, so a subquery's COLUMNS is found when find_spreads
    // reaches that subquery's own select; an item marked in an earlier pass is skipped and not
    // left a second time.
    std::vector<py::object> nodes = columns_nodes(inner);
    if (nodes.empty() || marked_left(item)) return;
    // The fields are, in order: select, item, inner, spread, star, filter, star_filter and
    // unpivot; `spread` is the first COLUMNS node, and `star` and `filter` are set below.
    Spread s{select, py::reinterpret_borrow<py::object>(item), inner, nodes[0], {}, {}, false, unpivot};
    // DuckDB refuses two different COLUMNS in one expression, and *COLUMNS(...) anywhere but among arguments.
    for (auto& other : nodes)
        if (!other.equal(nodes[0])) return left.leave(s, inner);
    s.unpacked = unpacked(nodes[0]);
    // An unpacked COLUMNS that is the whole projection, or that stands where no list of arguments
    // can take its place, is left, and only its own text is recorded.
    if (s.unpacked && (inner.is(nodes[0]) || !unpacks_into_arguments(nodes[0]))) return left.leave(s, nodes[0]);
    py::object argument = get_arg(nodes[0], "this");
    // COLUMNS(*) selects among all the star's columns with a null filter; any other argument
    // becomes the filter over a new Star node, which is not part of the tree.
    if (is_star(argument)) {
        s.star = argument;
    } else {
        s.star = exp.attr("Star")();
        s.filter = argument;
    }
    found.push_back(std::move(s));
}

// LEFT wins at once; PENDING holds only while no left query has been met; NOTHING_PENDING only if
// neither is reached.
enum class Reads { NOTHING_PENDING, PENDING, LEFT };

// What the queries a scope selects from (through their own sources) hold.
Reads reads_of(const py::object& scope, const std::unordered_set<PyObject*>& pending,
               const std::unordered_set<PyObject*>& left) {
    py::object scope_class = import_from("sqlglot.optimizer.scope", "Scope");
    std::vector<py::object> stack;
    // Only sources that are scopes are walked; table sources have none of their own. The walk
    // starts at the scope's sources, so the scope's own query is not counted.
    auto push_sources = [&](py::handle s) {
        for (auto [name, selected] : py::dict(s.attr("selected_sources"))) {
            py::object source = py::reinterpret_borrow<py::tuple>(selected)[1];
            if (py::isinstance(source, scope_class)) stack.push_back(source);
        }
    };
    push_sources(scope);
    std::unordered_set<PyObject*> seen;
    Reads reads = Reads::NOTHING_PENDING;
    while (!stack.empty()) {
        py::object s = std::move(stack.back());
        stack.pop_back();
        // A scope reached twice, for example a CTE read by two joined sources, is looked at once.
        if (!seen.insert(s.ptr()).second) continue;
        py::object expression = s.attr("expression");
        if (left.count(expression.ptr())) return Reads::LEFT;
        if (pending.count(expression.ptr())) reads = Reads::PENDING;
        // A set operation's branches are walked as scopes of their own in place of its sources.
        if (is_a(expression, T.set_operation))
            for (py::handle branch : s.attr("set_operation_scopes"))
                stack.push_back(py::reinterpret_borrow<py::object>(branch));
        else
            push_sources(s);
    }
    return reads;
}

}  // namespace

bool marked_left(py::handle node) {
    py::object meta = node.attr("meta");
    return PyDict_Check(meta.ptr()) && py::reinterpret_borrow<py::dict>(meta).contains(kUnfollowed);
}

void LeftSpreads::leave(const Spread& s, py::handle shown) {
    py::str mark(kUnfollowed);
    s.item.attr("meta")[mark] = py::bool_(true);
    tree_.attr("meta")[mark] = py::bool_(true);
    queries_.push_back(s.select);
    texts_.append(shown.attr("sql")(py::arg("dialect") = dialect_));
}

std::vector<Spread> find_spreads(py::handle tree, py::handle exp, LeftSpreads& left) {
    std::vector<Spread> found;
    for (auto& select : find_all(tree, T.select)) {
        for (py::handle p : list_arg(select, "expressions")) {
            py::object inner = is_a(p, T.alias) ? get_arg(p, "this") : py::reinterpret_borrow<py::object>(p);
            if (py::object star = filtered_star(inner)) {
                py::object item = py::reinterpret_borrow<py::object>(p);
                if (!marked_left(item)) found.push_back({select, item, inner, inner, star, inner, true});
                continue;
            }
            add(found, exp, left, select, p, inner);
        }
        py::object where = get_arg(select, "where");
        if (!where.is_none()) add(found, exp, left, select, where, get_arg(where, "this"));
        for (auto& [unpivot, spread] : unpivot_spreads(select)) add(found, exp, left, select, spread, spread, unpivot);
    }
    return found;
}

std::vector<Spread> ready_spreads(py::handle tree, const std::vector<Spread>& spreads, LeftSpreads& left) {
    std::unordered_set<PyObject*> pending, left_queries;
    for (auto& s : spreads) pending.insert(s.select.ptr());
    for (auto& l : left.queries()) left_queries.insert(l.ptr());
    // With every spread in a single query and none left, no spread can wait on another, so the
    // scopes are not built.
    if (pending.size() == 1 && left_queries.empty()) return spreads;
    std::unordered_map<PyObject*, py::object> scope_of = scopes_by_expression(tree);
    std::vector<Spread> ready;
    for (auto& s : spreads) {
        auto at = scope_of.find(s.select.ptr());
        // A query with no scope (sqlglot could not build them) counts as ready. A PENDING spread
        // is neither kept nor left here: it waits for a later call.
        Reads reads = at == scope_of.end() ? Reads::NOTHING_PENDING : reads_of(at->second, pending, left_queries);
        if (reads == Reads::NOTHING_PENDING) ready.push_back(s);
        else if (reads == Reads::LEFT) left.leave(s, s.spread);
    }
    return ready;
}

std::vector<py::object> columns_nodes(py::handle node) {
    std::vector<py::object> found;
    walk(node, [&](const py::object& n) {
        // The walk goes into neither a nested query nor a COLUMNS node, so a COLUMNS inside
        // another COLUMNS's argument is not listed.
        if (is_a(n, T.select) || is_a(n, T.subquery)) return false;
        if (is_a(n, T.columns)) {
            found.push_back(n);
            return false;
        }
        return true;
    });
    return found;
}

std::unordered_map<PyObject*, py::object> scopes_by_expression(py::handle tree) {
    std::unordered_map<PyObject*, py::object> found;
    try {
        // The keys are the expressions' addresses; the scopes held as values keep those
        // expressions alive while the map exists.
        py::object root = import_from("sqlglot.optimizer.scope", "build_scope")(tree);
        if (!root.is_none())
            for (py::handle scope : root.attr("traverse")())
                found.emplace(scope.attr("expression").ptr(), py::reinterpret_borrow<py::object>(scope));
    } catch (py::error_already_set& e) {
        // Only Python Exceptions are swallowed, giving an empty map; other errors, such as
        // KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return found;
}

}  // namespace zv::lineage
