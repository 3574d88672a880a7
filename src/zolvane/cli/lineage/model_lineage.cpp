// Typed column edges of one model.
//
// The model's query is read scope by scope (sqlglot's scopes: the main query, common table expressions, derived
// tables, set-operation branches, subqueries, table functions). Every column reference is resolved in the scope
// it stands in, so a name means what it means there: a relation of the project, an output column of another
// scope (by the name the warehouse gives it, which tells a repeated name apart; the branches of a set operation
// by position, or by name under UNION BY NAME), a table function's output, or a column that a PIVOT or UNPIVOT
// makes. Each output column of a scope gets steps to what it reads: its projection's columns ("as_is" or
// "transform"), the named windows it uses, and the columns of its scope's WHERE, GROUP BY (ALL: the projections
// that aggregate nothing), HAVING, QUALIFY and join conditions. A subquery inside a projection keeps the kinds of
// its own clauses; one inside a clause is that clause's; the select list of an EXISTS reads nothing; an
// aggregate's FILTER (WHERE ...) filters that aggregate alone. The steps between the inner columns are then
// composed along every path into edges between the project's relation columns.
#include "zolvane/cli/lineage/model_lineage.hpp"

#include <Python.h>

#include <deque>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/model_outputs.hpp"
#include "zolvane/cli/lineage/model_scopes.hpp"
#include "zolvane/cli/lineage/path_states.hpp"
#include "zolvane/cli/lineage/pivot_columns.hpp"
#include "zolvane/cli/lineage/projection_kind.hpp"
#include "zolvane/cli/lineage/qualification_marks.hpp"
#include "zolvane/cli/lineage/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;
using namespace pybind11::literals;

namespace {

constexpr int kUnset = -2;

class ModelGraph {
public:
    explicit ModelGraph(const ModelInput& in)
        : in_(in), scopes_(in.tree, in.catalog), outputs_(scopes_, in.model_name), marker_("_____"), dot_(".") {}

    ModelEdges run() {
        ModelEdges result;
        py::object root = in_.root_scope ? py::reinterpret_borrow<py::object>(in_.root_scope)
                                         : in_.build_scope(in_.tree);
        if (root.is_none()) {
            if (root_pivot()) return reduce();
            result.pivoted = !find_all(in_.tree, T.pivot).empty();
            return result;
        }
        scopes_.collect(root);
        output_nodes_.resize(scopes_.size());
        for (int s = 0; s < scopes_.size(); ++s)
            if (scopes_[s].query) scope_edges(s);
        if (pivoted_) {
            result.pivoted = true;
            return result;
        }
        result = reduce();
        result.stale_catalog = outputs_.stale_catalog();
        return result;
    }

private:
    // A column reference of a clause or a named window, and the steps to it, before it is resolved.
    struct Pending {
        py::object column;
        int scope;
        States states;
    };
    // Columns resolved on their first use: `pending` until then, `targets` after.
    struct LazyColumns {
        std::vector<Pending> pending;
        std::vector<std::pair<int, States>> targets;
    };

    struct Node {
        py::object name;     // relation columns: the column's name; inner columns: null
        int scope = -1;      // inner columns of a scope: the scope and the output's position
        int position = -1;
        py::object display;  // inner columns of table functions: their name in messages
        bool kept = false;   // a relation column, kept in the model's edges
    };

    // --- Outputs -----------------------------------------------------------------------------------------------

    // The node of an owner's output; -1 past its last output.
    int output_node(int owner, size_t position) {
        std::vector<int>& outputs = output_nodes_[owner];
        if (outputs.empty()) outputs.assign(py::len(scopes_.projections(owner)), kUnset);
        if (position >= outputs.size()) return -1;
        if (outputs[position] != kUnset) return outputs[position];
        int id;
        if (owner == scopes_.root()) {
            ModelOutputs::Name name = outputs_.name(position);
            id = name.from_catalog ? named_node(name.qualified) : text_node(name.qualified);
        } else {
            id = new_node();
            nodes_[id].scope = owner;
            nodes_[id].position = static_cast<int>(position);
        }
        outputs[position] = id;
        return id;
    }

    int output_by_name(int owner, py::handle name) {
        long position = scopes_.output_position(owner, name);
        return position < 0 ? -1 : output_node(owner, static_cast<size_t>(position));
    }

    // --- Nodes -------------------------------------------------------------------------------------------------

    int new_node() {
        nodes_.emplace_back();
        out_.emplace_back();
        return static_cast<int>(nodes_.size()) - 1;
    }

    // A column named by its qualifier, as the SQL writes it (quotes dropped): see named_node.
    int text_node(py::handle text) { return named_node(str_without(text, "\"`")); }

    // A relation column when the name carries the replaced-relation marker; any other qualified name leads nowhere
    // in the project, and a name without qualifier neither.
    int named_node(py::str name) {
        PyObject* hit = PyDict_GetItemWithError(text_nodes_.ptr(), name.ptr());
        if (hit) return static_cast<int>(PyLong_AsLong(hit));
        if (PyErr_Occurred()) throw py::error_already_set();
        int id = -1;
        if (str_contains(name, dot_) && str_contains(name, marker_)) {
            id = new_node();
            nodes_[id].name = name;
            nodes_[id].kept = true;
        }
        text_nodes_[name] = id;
        return id;
    }

    // An output column of a table function (UNNEST, LATERAL FLATTEN, generate_series, ...): computed from every
    // column its arguments read, resolved from `scope`.
    int function_node(py::handle source, py::handle column, py::handle arguments, int scope) {
        py::tuple key = py::make_tuple(py::int_(reinterpret_cast<uintptr_t>(source.ptr())), column);
        PyObject* hit = PyDict_GetItemWithError(function_nodes_.ptr(), key.ptr());
        if (hit) return static_cast<int>(PyLong_AsLong(hit));
        if (PyErr_Occurred()) throw py::error_already_set();
        int id = new_node();
        nodes_[id].display = str_concat(source.attr("alias_or_name"), ".", column);
        function_nodes_[key] = id;
        reads(arguments, scope, TRANSFORM,
              [&](py::handle c, int s, Kind) { add_step(id, resolve(c, s), step(TRANSFORM)); });
        return id;
    }

    void add_step(int from, int to, States states) {
        if (from < 0 || to < 0 || from == to) return;
        uint64_t key = (static_cast<uint64_t>(from) << 32) | static_cast<uint32_t>(to);
        auto [it, added] = step_at_.emplace(key, out_[from].size());
        if (added) out_[from].emplace_back(to, states);
        else out_[from][it->second].second |= states;
    }

    // --- Resolution --------------------------------------------------------------------------------------------

    // The node a column reference stands for in `scope` (a correlated reference is looked up in the enclosing
    // scopes), or -1 when it leads to no column of the project.
    int resolve(py::handle column, int scope) {
        py::object args = args_of(column);
        py::object table = arg_in(args, "table");
        if (table.is_none()) return -1;
        py::str qualifier = name_of(table);
        if (PyUnicode_GET_LENGTH(qualifier.ptr()) == 0) return -1;
        py::object this_ = arg_in(args, "this");
        py::str name = this_.is_none() ? py::str(column.attr("name")) : name_of(this_);
        for (int s = scope; s >= 0; s = scopes_[s].parent) {
            py::object source = scopes_.source_named(s, qualifier);
            long turn = scopes_.turn_of(s, qualifier, source);
            if (turn >= 0) return from_pivot(static_cast<size_t>(turn), name);
            if (source) return from_source(source, name, s);
        }
        return text_node(str_concat(qualifier, ".", name));
    }

    // A column of `source` (a Table or a Scope of `scope`'s sources), as it is before a PIVOT or UNPIVOT.
    int from_source(const py::object& source, py::handle name, int scope) {
        if (is_a(source, T.table)) {
            py::object this_ = get_arg(source, "this");
            if (this_.is_none() || is_a(this_, T.identifier))
                return text_node(str_concat(source.attr("name"), ".", name));
            return function_node(source, name, this_, scope);
        }
        int found = scopes_.of_source(source);
        if (found < 0) return -1;
        const ScopeInfo& info = scopes_[found];
        if (info.udtf) {
            // LATERAL (subquery): the subquery's output columns.
            py::object inner = get_arg(info.expression, "this");
            if (is_a(inner, T.subquery)) {
                int query = scopes_.of_expression(inner.attr("unnest")());
                if (query >= 0) return output_by_name(scopes_[query].owner, name);
            }
            return function_node(info.expression, name, info.expression, found);
        }
        // A recursive reference names the first branch of its set operation, whose owner is the whole.
        return output_by_name(info.owner, name);
    }

    // --- PIVOT and UNPIVOT -------------------------------------------------------------------------------------

    // A column of the source that turn `index` turns: an output of the turn, or a column it passes through.
    int from_pivot(size_t index, py::handle name) {
        if (turned_nodes_.size() <= index) turned_nodes_.resize(index + 1);
        // Copies: resolving a column may find further turns, which ends references to those found before.
        py::dict made = turned_nodes_[index];
        const TurnedSource& turned = scopes_.turned(index);
        py::object source = turned.source;
        int scope = turned.scope;
        PyObject* known = PyDict_GetItemWithError(made.ptr(), name.ptr());
        if (known) return static_cast<int>(PyLong_AsLong(known));
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* how = PyDict_GetItemWithError(turned.columns.outputs.ptr(), name.ptr());
        if (!how) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (turned.columns.dropped.contains(name)) return -1;
            return from_source(source, name, scope);
        }
        int id = new_node();
        nodes_[id].display = str_concat(turned.alias, ".", name);
        made[py::reinterpret_borrow<py::object>(name)] = id;
        turned_steps(id, py::reinterpret_borrow<py::tuple>(how), source, scope);
        return id;
    }

    // The steps of an output of a turn to the columns it reads (`how`, as PivotColumns holds it) before the turn.
    void turned_steps(int output, py::tuple how, const py::object& source, int scope) {
        auto kind = static_cast<Kind>(how[0].cast<int>());
        for (py::handle column : py::list(how[1]))
            add_step(output, from_source(source, column, scope), step(kind));
        for (py::handle column : py::list(how[2]))
            add_step(output, from_source(source, column, scope), step(FILTER));
    }

    // The model as a PIVOT statement whose columns the data names (dynamic_pivot_columns).
    bool root_pivot() {
        std::optional<PivotColumns> columns =
            dynamic_pivot_columns(in_.tree, scopes_.catalog_columns(in_.model_name), in_.catalog);
        if (!columns) return false;
        py::object source = get_arg(in_.tree, "this");
        for (auto [column, how] : columns->outputs)
            turned_steps(named_node(str_concat(in_.model_name, ".", column)), py::reinterpret_borrow<py::tuple>(how),
                         source, -1);
        return true;
    }

    // --- Reads ------------------------------------------------------------------------------------------------

    // What one column read gives: the column, the scope it stands in, the kind of step.
    using Sink = std::function<void(py::handle column, int scope, Kind kind)>;

    // A part of an expression still to read: an expression, a query nested in it, or a join of such a query.
    struct Read {
        enum What { EXPRESSION, QUERY, JOIN };
        py::object node;
        int scope;
        Kind kind;
        What what;
    };

    void push(std::deque<Read>& queue, py::object node, int scope, Kind kind, Read::What what = Read::EXPRESSION) {
        int found = scopes_.of_expression(node);
        if (found >= 0) {
            scope = found;
            if (scopes_[scope].query) what = Read::QUERY;
        }
        queue.push_back({std::move(node), scope, kind, what});
    }

    // Every column that `root`, an expression of scope `s`, reads, breadth-first, with the kind of step each gives
    // to what `root` computes: `kind` for the columns it reads itself. A query nested in it reads its select list
    // with `kind`, or nothing at all under EXISTS, which only asks whether a row exists. Under a projection the
    // query's WHERE, GROUP BY, HAVING, QUALIFY and join conditions keep their own kinds; under a clause every
    // column the query reads is that clause's.
    void reads(py::handle root, int s, Kind kind, const Sink& sink) {
        std::deque<Read> queue;
        queue.push_back({py::reinterpret_borrow<py::object>(root), s, kind, Read::EXPRESSION});
        while (!queue.empty()) {
            Read r = std::move(queue.front());
            queue.pop_front();
            if (r.what == Read::QUERY) {
                query_parts(r, queue);
            } else if (r.what == Read::JOIN) {
                join_parts(r, queue, sink);
            } else if (is_a(r.node, T.column)) {
                sink(r.node, r.scope, r.kind);
            } else if (is_a(r.node, T.filter) && (r.kind == AS_IS || r.kind == TRANSFORM)) {
                aggregate_filter_parts(r, queue);
            } else if (is_a(r.node, T.pivot)) {
                // Read through the columns that read its outputs.
            } else {
                for (auto& child : children(r.node)) push(queue, std::move(child), r.scope, r.kind);
            }
        }
    }

    void query_parts(const Read& query, std::deque<Read>& queue) {
        bool projection = query.kind == AS_IS || query.kind == TRANSFORM;
        bool exists = under_exists(query.node);
        py::object args = args_of(query.node);
        for (auto [key, value] : py::dict(args)) {
            Kind kind = query.kind;
            Read::What what = Read::EXPRESSION;
            if (key_is(key, "expressions")) {
                if (exists) continue;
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
            if (projection && key_is(key, "group"))
                for (auto& grouped : all_grouped(query.node, value, query.scope))
                    push(queue, std::move(grouped), query.scope, GROUP_BY);
        }
    }

    // agg(...) FILTER (WHERE ...) under a projection: the condition filters the rows the aggregate reads.
    void aggregate_filter_parts(const Read& filtered, std::deque<Read>& queue) {
        py::object args = args_of(filtered.node);
        for (auto [key, value] : py::dict(args)) {
            std::vector<py::object> parts;
            add_child(parts, value.ptr());
            Kind kind = key_is(key, "expression") ? FILTER : filtered.kind;
            for (auto& part : parts) push(queue, std::move(part), filtered.scope, kind);
        }
    }

    void join_parts(const Read& join, std::deque<Read>& queue, const Sink& sink) {
        py::object args = args_of(join.node);
        for (auto [key, value] : py::dict(args)) {
            if (key_is(key, "on")) {
                join_condition_reads(py::reinterpret_borrow<py::object>(value), join.scope, sink);
                continue;
            }
            std::vector<py::object> parts;
            add_child(parts, value.ptr());
            for (auto& part : parts) push(queue, std::move(part), join.scope, join.kind);
        }
    }

    static bool key_is(py::handle key, const char* name) {
        return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
    }

    static bool under_exists(py::handle query) {
        py::object up = query.attr("parent");
        while (is_a(up, T.subquery) || is_a(up, T.paren)) up = up.attr("parent");
        return is_a(up, T.exists);
    }

    // GROUP BY ALL groups by every projection of the query that is no aggregate; otherwise nothing here (the
    // grouping expressions are the GROUP BY's own).
    std::vector<py::object> all_grouped(py::handle query, py::handle group, int s) {
        std::vector<py::object> grouped;
        if (!is_a(group, T.group) || !truthy(get_arg(group, "all"))) return grouped;
        for (py::handle projection : query.attr("selects"))
            if (!aggregate(projection, s)) grouped.push_back(py::reinterpret_borrow<py::object>(projection));
        return grouped;
    }

    // Whether the projection aggregates: an aggregate function in it, outside nested queries. The function a
    // window applies is no aggregate of the query, though its arguments may hold one (sum(sum(x)) over ()).
    bool aggregate(py::handle projection, int s) {
        bool found = false;
        walk(projection, [&](const py::object& n) {
            if (found) return false;
            int scope = scopes_.of_expression(n);
            if (scope >= 0 && scope != s) return false;
            if (is_a(n, T.agg_func)) {
                py::object parent = n.attr("parent");
                found = !(is_a(parent, T.window) && get_arg(parent, "this").is(n));
            }
            return !found;
        });
        return found;
    }

    // A join condition's conjuncts: one that relates two relations of the scope gives join keys; one on a single
    // relation is a filter.
    void join_condition_reads(py::handle condition, int s, const Sink& sink) {
        if (condition.is_none()) return;
        std::vector<py::object> pending{py::reinterpret_borrow<py::object>(condition)};
        while (!pending.empty()) {
            py::object c = std::move(pending.back());
            pending.pop_back();
            if (is_a(c, T.and_)) {
                pending.push_back(get_arg(c, "expression"));
                pending.push_back(get_arg(c, "this"));
                continue;
            }
            if (is_a(c, T.paren)) {
                pending.push_back(get_arg(c, "this"));
                continue;
            }
            std::vector<std::pair<py::object, int>> columns;
            std::vector<py::str> relations;
            reads(c, s, FILTER, [&](py::handle col, int cs, Kind) {
                columns.emplace_back(py::reinterpret_borrow<py::object>(col), cs);
                if (cs != s) return;
                py::str qualifier(col.attr("table"));
                for (auto& r : relations)
                    if (r.equal(qualifier)) return;
                relations.push_back(qualifier);
            });
            Kind kind = relations.size() >= 2 ? JOIN_KEY : FILTER;
            for (auto& [col, cs] : columns) sink(col, cs, kind);
        }
    }

    // --- Steps of one scope ------------------------------------------------------------------------------------

    void scope_edges(int s) {
        const ScopeInfo& info = scopes_[s];
        std::vector<py::object> wheres, groups, havings, qualifies, joins, windows;
        walk(info.expression, [&](const py::object& n) {
            if (n.ptr() != info.expression.ptr() && scopes_.of_expression(n) >= 0) return false;  // a child scope
            if (is_a(n, T.column)) return false;
            // An aggregate's FILTER (WHERE ...) is no WHERE of the query: the projection reads it.
            if (is_a(n, T.filter)) return false;
            if (is_a(n, T.where)) wheres.push_back(n);
            else if (is_a(n, T.group)) groups.push_back(n);
            else if (is_a(n, T.having)) havings.push_back(n);
            else if (is_a(n, T.qualify)) qualifies.push_back(n);
            else if (is_a(n, T.join)) joins.push_back(n);
            else if (is_a(n, T.window)) windows.push_back(n);
            else if (is_a(n, T.pivot)) {
                pivoted_ = pivoted_ || !pivot_followed(n);
                return false;  // read through the columns that read its outputs
            }
            return true;
        });

        // Columns are resolved where a projection first reads them, so the model's columns are met in the order
        // of its edges: each projection's own columns, its named windows', then its scope's clause columns.

        // Clause columns, in the order WHERE, GROUP BY, HAVING, QUALIFY, join conditions.
        std::vector<Pending> clause_columns;
        Sink to_clauses = [&](py::handle col, int cs, Kind kind) {
            clause_columns.push_back({py::reinterpret_borrow<py::object>(col), cs, step(kind)});
        };
        auto clause = [&](const std::vector<py::object>& found, Kind kind) {
            for (auto& c : found) reads(c, s, kind, to_clauses);
        };
        clause(wheres, FILTER);
        for (auto& group : groups) {
            reads(group, s, GROUP_BY, to_clauses);
            for (auto& grouped : all_grouped(info.expression, group, s)) reads(grouped, s, GROUP_BY, to_clauses);
        }
        clause(havings, HAVING);
        clause(qualifies, QUALIFY);
        for (auto& join : joins) join_condition_reads(get_arg(join, "on"), s, to_clauses);
        LazyColumns clauses{std::move(clause_columns), {}};

        // Named windows (WINDOW w AS (...)): the columns each one reads.
        py::dict window_index;
        std::vector<LazyColumns> window_columns;
        for (auto& w : windows) {
            py::str name = w.attr("name");
            if (PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
            std::vector<Pending> columns;
            reads(w, s, TRANSFORM, [&](py::handle c, int cs, Kind) {
                columns.push_back({py::reinterpret_borrow<py::object>(c), cs, step(TRANSFORM)});
            });
            window_index[name] = window_columns.size();
            window_columns.push_back(LazyColumns{std::move(columns), {}});
        }

        py::list selects = scopes_.projections(s);
        std::vector<int> to_owner = scopes_.owner_positions(s);
        for (size_t i = 0; i < selects.size(); ++i) {
            int position = to_owner.empty() ? static_cast<int>(i) : to_owner[i];
            int output = position < 0 ? -1 : output_node(info.owner, static_cast<size_t>(position));
            if (output < 0) continue;
            py::object sel = selects[i];
            reads(sel, s, projection_kind(sel),
                  [&](py::handle c, int cs, Kind kind) { add_step(output, resolve(c, cs), step(kind)); });
            if (!window_columns.empty())
                for (auto& w : find_all(sel, T.window)) {
                    py::str alias = w.attr("alias");
                    PyObject* at = PyDict_GetItemWithError(window_index.ptr(), alias.ptr());
                    if (!at) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        continue;
                    }
                    add_steps(output, window_columns[PyLong_AsSize_t(at)]);
                }
            add_steps(output, clauses);
        }
    }

    void add_steps(int output, LazyColumns& columns) {
        for (auto& c : columns.pending) columns.targets.emplace_back(resolve(c.column, c.scope), c.states);
        columns.pending.clear();
        for (auto& [target, states] : columns.targets) add_step(output, target, states);
    }

    // --- Reduction ---------------------------------------------------------------------------------------------

    py::str display(int id) {
        const Node& n = nodes_[id];
        if (n.name) return n.name;
        if (n.display) return n.display;
        return scopes_.output_display(n.scope, n.position);
    }

    using Reach = std::vector<std::pair<int, States>>;

    // Adds `states` for `target` to `acc`; `slot` holds each target's place in `acc` (-1: none yet).
    static void merge(Reach& acc, std::vector<int>& slot, int target, States states) {
        if (slot[target] < 0) {
            slot[target] = static_cast<int>(acc.size());
            acc.emplace_back(target, states);
        } else {
            acc[slot[target]].second |= states;
        }
    }

    // The relation columns each inner column reaches through inner columns, with the states of those paths.
    // Returns false, with `cycle` set, when the inner columns form a cycle.
    bool close(int start, std::vector<uint8_t>& state, std::vector<Reach>& reach, std::vector<int>& slot,
               py::object& cycle) {
        std::vector<std::pair<int, size_t>> path{{start, 0}};
        state[start] = 1;
        while (!path.empty()) {
            int v = path.back().first;
            size_t& next = path.back().second;
            if (next < out_[v].size()) {
                int w = out_[v][next++].first;
                if (nodes_[w].kept || state[w] == 2) continue;
                if (state[w] == 1) {
                    py::list pairs;
                    size_t from = 0;
                    while (path[from].first != w) ++from;
                    for (size_t i = from; i < path.size(); ++i) {
                        int u = path[i].first, x = i + 1 < path.size() ? path[i + 1].first : w;
                        pairs.append(py::make_tuple(display(u), display(x)));
                    }
                    cycle = pairs;
                    return false;
                }
                state[w] = 1;
                path.emplace_back(w, 0);
                continue;
            }
            Reach acc;
            for (auto& [w, states] : out_[v]) {
                if (nodes_[w].kept) merge(acc, slot, w, states);
                else
                    for (auto& [x, more] : reach[w]) merge(acc, slot, x, compose(states, more));
            }
            for (auto& [x, states] : acc) slot[x] = -1;
            reach[v] = std::move(acc);
            state[v] = 2;
            path.pop_back();
        }
        return true;
    }

    // The model's edges: for each of its output columns, the relation columns it reaches, with the kinds of the
    // paths that lead there, cut down to the kinds the filters enable.
    ModelEdges reduce() {
        ModelEdges result;
        uint8_t enabled = 0;
        for (int k = 0; k < N_KINDS; ++k)
            if (in_.enabled(static_cast<Kind>(k))) enabled |= static_cast<uint8_t>(1u << k);
        size_t n = nodes_.size();
        std::vector<uint8_t> state(n, 0);  // inner columns: 0 not reached yet, 1 on the current path, 2 closed
        std::vector<Reach> reach(n);
        std::vector<int> slot(n, -1);
        for (size_t u = 0; u < n; ++u) {
            if (!nodes_[u].kept || out_[u].empty()) continue;
            for (auto& [v, states] : out_[u])
                if (!nodes_[v].kept && state[v] == 0 && !close(v, state, reach, slot, result.cycle)) return result;
            Reach acc;
            for (auto& [v, states] : out_[u]) {
                if (nodes_[v].kept) merge(acc, slot, v, states);
                else
                    for (auto& [x, more] : reach[v]) merge(acc, slot, x, compose(states, more));
            }
            for (auto& [x, states] : acc) {
                slot[x] = -1;
                uint8_t kinds = kinds_of(states) & enabled;
                if (x != static_cast<int>(u) && kinds) result.edges.push_back({static_cast<int>(u), x, kinds});
            }
        }
        // Nodes are the ends of the edges, in the order the model's columns were first met.
        std::vector<int> position(n, -1);
        for (auto& e : result.edges) position[e.from] = position[e.to] = 0;
        for (size_t u = 0; u < n; ++u) {
            if (position[u] < 0) continue;
            position[u] = static_cast<int>(result.nodes.size());
            result.nodes.push_back(py::reinterpret_borrow<py::str>(nodes_[u].name));
        }
        for (auto& e : result.edges) {
            e.from = position[e.from];
            e.to = position[e.to];
        }
        return result;
    }

    const ModelInput& in_;
    ModelScopes scopes_;
    ModelOutputs outputs_;
    py::str marker_, dot_;
    std::vector<Node> nodes_;
    std::vector<std::vector<std::pair<int, States>>> out_;
    std::unordered_map<uint64_t, size_t> step_at_;
    std::vector<std::vector<int>> output_nodes_;  // per owner: the node of each output, once asked for
    std::vector<py::dict> turned_nodes_;  // per turn of the model's scopes: output -> its node, once made
    py::dict text_nodes_, function_nodes_;
    bool pivoted_ = false;  // a PIVOT or UNPIVOT whose columns are not known
};

}  // namespace

ModelEdges model_lineage(const ModelInput& in) { return ModelGraph(in).run(); }

}  // namespace zv::lineage
