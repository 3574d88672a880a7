// Typed column edges of one model.
//
// The model's query is read scope by scope (sqlglot's scopes: the main query, common table expressions, derived
// tables, set-operation branches, subqueries, table functions). Every column reference is resolved in the scope
// it stands in, so a name means what it means there: a relation of the project, an output column of another
// scope (by the name the warehouse gives it, which tells a repeated name apart; the branches of a set operation
// by position, or by name under UNION BY NAME), a table function's output, or a column that a PIVOT or UNPIVOT
// makes. Each output column of a scope gets steps to what it reads: its projection's columns ("as_is" or
// "transform"), the named windows it uses (and those they build on), and the columns of its scope's WHERE,
// GROUP BY (ALL: the projections that aggregate nothing), HAVING, QUALIFY and join conditions. A subquery inside a
// projection keeps the kinds of its own clauses; one inside a clause is that clause's; the select list of an
// EXISTS reads nothing; an aggregate's FILTER (WHERE ...) is read by its projection and filters that aggregate
// alone; the branches of an EXCEPT or INTERSECT after the first only filter. The steps between the inner columns
// are then composed along every path into edges between the project's relation columns.
#include "zolvane/cli/lineage/graph/model_lineage.hpp"

#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "support/deep_stack.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/column_sets/spread_columns.hpp"
#include "zolvane/cli/lineage/graph/column_steps.hpp"
#include "zolvane/cli/lineage/graph/path_states.hpp"
#include "zolvane/cli/lineage/pivots/unread_pivot_warnings.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/alias_column_lists.hpp"
#include "zolvane/cli/lineage/walk/column_reads.hpp"
#include "zolvane/cli/lineage/walk/model_outputs.hpp"
#include "zolvane/cli/lineage/walk/model_scopes.hpp"
#include "zolvane/cli/lineage/walk/pivot_columns.hpp"
#include "zolvane/cli/lineage/walk/projection_kind.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

constexpr int kUnset = -2;

class ModelGraph {
public:
    explicit ModelGraph(const ModelInput& in)
        : in_(in),
          scopes_(in.tree, in.catalog, in.model_name),
          outputs_(scopes_, in.model_name, in.snapshot),
          reads_(scopes_),
          marker_(kRelationMarker),
          dot_("."),
          unfollowed_spreads_(holds_unfollowed_spread(in.tree)) {}

    ModelEdges run() {
        ModelEdges result;
        auto build = [&] { return in_.build_scope(in_.tree); };
        py::object root = in_.root_scope ? py::reinterpret_borrow<py::object>(in_.root_scope)
                                         : without_unread_pivot_warnings(true, build);
        if (root.is_none()) {
            if (root_pivot()) return reduce();
            result.pivoted = !find_all(in_.tree, T.pivot).empty();
            return result;
        }
        scopes_.collect(root);
        output_nodes_.resize(scopes_.size());
        clauses_.resize(scopes_.size());
        for (int s = 0; s < scopes_.size(); ++s)
            if (scopes_[s].query) scope_edges(s);
        result = reduce();
        result.pivoted = pivoted_;
        result.stale_catalog = outputs_.stale_catalog();
        return result;
    }

private:
    // A column reference of a clause, and the steps to it, before it is resolved.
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

    // --- Outputs -----------------------------------------------------------------------------------------------

    // The node of an owner's output; -1 past its last output.
    int output_node(int owner, size_t position) {
        std::vector<int>& nodes = output_nodes_[owner];
        if (nodes.empty()) nodes.assign(py::len(scopes_.projections(owner)), kUnset);
        if (position >= nodes.size()) return -1;
        if (nodes[position] != kUnset) return nodes[position];
        int id;
        if (owner == scopes_.root()) {
            ModelOutputs::Name name = outputs_.name(position);
            id = name.from_catalog ? named_node(name.qualified) : text_node(name.qualified);
        } else {
            id = steps_.add_node();
            steps_[id].scope = owner;
            steps_[id].position = static_cast<int>(position);
        }
        nodes[position] = id;
        return id;
    }

    int output_by_name(int owner, py::handle name) {
        long position = scopes_.output_position(owner, name);
        return position < 0 ? star_output(owner, name) : output_node(owner, static_cast<size_t>(position));
    }

    // A column of the query `owner` that a star left standing there gives (its source's columns are not listed,
    // as a table function's), named by the query that reads it: the column the star reads, with the clauses of
    // its query. -1 when the query has no such star or the column cannot be placed.
    int star_output(int owner, py::handle name) {
        if (!scopes_[owner].star_left || !scopes_[owner].query) return -1;
        py::tuple key = py::make_tuple(owner, name);
        PyObject* known = PyDict_GetItemWithError(star_outputs_.ptr(), key.ptr());
        if (known) return static_cast<int>(PyLong_AsLong(known));
        if (PyErr_Occurred()) throw py::error_already_set();
        int id = -1;
        for (py::handle p : scopes_.projections(owner)) {
            if (!is_star(p)) continue;
            py::object column = scopes_.star_column(owner, p, name);
            if (!column) continue;
            id = steps_.add_node();
            steps_[id].display = scopes_.output_display(owner, name);
            steps_.add_step(id, resolve(column, owner), step(AS_IS));
            add_steps(id, clauses_[owner]);
            break;
        }
        star_outputs_[key] = id;
        return id;
    }

    // --- Nodes -------------------------------------------------------------------------------------------------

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
            id = steps_.add_node();
            steps_[id].name = name;
            steps_[id].kept = true;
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
        int id = steps_.add_node();
        steps_[id].display = str_concat(source.attr("alias_or_name"), ".", column);
        function_nodes_[key] = id;
        reads_.of(arguments, scope, TRANSFORM,
                  [&](py::handle c, int s, Kind) { steps_.add_step(id, resolve(c, s), step(TRANSFORM)); });
        return id;
    }

    // --- Resolution --------------------------------------------------------------------------------------------

    // The node a column reference stands for in `scope` (a correlated reference is looked up in the enclosing
    // scopes), or -1 when it leads to no column of the project.
    int resolve(py::handle column, int scope) {
        py::object args = args_of(column);
        if (is_a(column, T.table_column)) return whole_row(name_of(arg_in(args, "this")), scope);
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
            if (source) return from_source(source, name, s, qualifier);
        }
        return text_node(str_concat(qualifier, ".", name));
    }

    // A relation's name read as a value (qualification made it a TableColumn): DuckDB reads the source of that
    // name as its whole row, a struct of its columns, computed from every column of it. -1 when no source has
    // that name.
    int whole_row(py::str name, int scope) {
        for (int s = scope; s >= 0; s = scopes_[s].parent) {
            py::object source = scopes_.source_named(s, name);
            if (!source) continue;
            py::tuple key = py::make_tuple(s, name);
            PyObject* known = PyDict_GetItemWithError(row_nodes_.ptr(), key.ptr());
            if (known) return static_cast<int>(PyLong_AsLong(known));
            if (PyErr_Occurred()) throw py::error_already_set();
            int id = steps_.add_node();
            steps_[id].display = str_concat(name, ".", py::str("*"));
            row_nodes_[key] = id;
            py::list columns;
            if (scopes_.source_columns(s, name, columns)) {
                for (py::handle c : columns) steps_.add_step(id, resolve(c, s), step(TRANSFORM));
            } else if (is_a(source, T.table) && !is_a(get_arg(source, "this"), T.identifier)) {
                steps_.add_step(id, function_node(source, py::str("*"), get_arg(source, "this"), s), step(TRANSFORM));
            }
            return id;
        }
        return -1;
    }

    // A column of `source` (a Table or a Scope of `scope`'s sources), as it is before a PIVOT or UNPIVOT;
    // `qualifier`, when given, names the source in `scope`.
    int from_source(const py::object& source, py::handle name, int scope, py::handle qualifier = {}) {
        if (is_a(source, T.table)) {
            py::object this_ = get_arg(source, "this");
            if (!this_.is_none() && !is_a(this_, T.identifier)) return function_node(source, name, this_, scope);
            py::object relation = source.attr("name");
            py::object read = column_under_alias(source, name, scopes_.catalog_columns(relation));
            return read ? text_node(str_concat(relation, ".", read)) : -1;
        }
        int found = scopes_.of_source(source);
        if (found < 0) return -1;
        const ScopeInfo& info = scopes_[found];
        if (info.udtf) {
            // LATERAL (subquery): the subquery's output columns.
            py::object inner = get_arg(info.expression, "this");
            if (is_a(inner, T.subquery)) {
                int query = scopes_.of_expression(inner.attr("unnest")());
                long listed = listed_position(info.expression, name);
                if (query >= 0 && listed >= 0) return output_node(scopes_[query].owner, static_cast<size_t>(listed));
                if (query >= 0) return output_by_name(scopes_[query].owner, name);
            }
            return function_node(info.expression, name, info.expression, found);
        }
        // A query read under an alias that lists column names (`c AS cc(a)`; a subquery's list qualification
        // has written into it).
        py::object item = qualifier ? scopes_.item_named(scope, qualifier) : py::object();
        long listed = item ? listed_position(item, name) : -1;
        if (listed >= 0) return output_node(info.owner, static_cast<size_t>(listed));
        // A recursive reference names the first branch of its set operation, whose owner is the whole.
        return output_by_name(info.owner, name);
    }

    // --- PIVOT and UNPIVOT -------------------------------------------------------------------------------------

    // A column of the source that turn `index` turns: an output of the turn, or a column it passes through. A
    // PIVOT groups its rows by the columns it passes through: each of its columns is grouped by them.
    int from_pivot(size_t index, py::handle name) {
        if (turned_nodes_.size() <= index) turned_nodes_.resize(index + 1);
        // Copies: resolving a column may find further turns, which ends references to those found before.
        py::dict made = turned_nodes_[index];
        const TurnedSource& turned = scopes_.turned(index);
        if (!turned.followed) return -1;
        py::object source = turned.source;
        int scope = turned.scope;
        py::str alias = turned.alias;
        bool grouped = turned.columns.grouped;
        PyObject* known = PyDict_GetItemWithError(made.ptr(), name.ptr());
        if (known) return static_cast<int>(PyLong_AsLong(known));
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* found = PyDict_GetItemWithError(turned.columns.outputs.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        py::object how = py::reinterpret_borrow<py::object>(found);
        if (!how && turned.columns.dropped.contains(name)) return -1;
        py::object grouping = grouped ? scopes_.passed_through(index) : py::none();
        bool grouping_column = !grouping.is_none() && grouping.contains(name);
        if (!how && !grouping_column) return from_source(source, name, scope);
        int id = steps_.add_node();
        steps_[id].display = str_concat(alias, ".", name);
        made[py::reinterpret_borrow<py::object>(name)] = id;
        if (how) turned_steps(id, py::reinterpret_borrow<py::tuple>(how), source, scope);
        else steps_.add_step(id, from_source(source, name, scope), step(AS_IS));
        if (!grouping.is_none()) grouped_steps(id, grouping, source, scope);
        return id;
    }

    // The steps of an output of a turn to the columns it reads (`how`, as PivotColumns holds it) before the turn.
    void turned_steps(int output, py::tuple how, const py::object& source, int scope) {
        auto kind = static_cast<Kind>(how[0].cast<int>());
        for (py::handle column : py::list(how[1]))
            steps_.add_step(output, from_source(source, column, scope), step(kind));
        for (py::handle column : py::list(how[2]))
            steps_.add_step(output, from_source(source, column, scope), step(FILTER));
    }

    void grouped_steps(int output, py::handle grouping, const py::object& source, int scope) {
        for (py::handle column : grouping) steps_.add_step(output, from_source(source, column, scope), step(GROUP_BY));
    }

    // The model as a PIVOT statement whose columns the data names (dynamic_pivot_columns).
    bool root_pivot() {
        std::optional<PivotColumns> columns =
            dynamic_pivot_columns(in_.tree, scopes_.catalog_columns(in_.model_name), in_.catalog);
        if (!columns) return false;
        py::object source = get_arg(in_.tree, "this");
        for (auto [column, how] : columns->outputs) {
            int output = named_node(str_concat(in_.model_name, ".", column));
            turned_steps(output, py::reinterpret_borrow<py::tuple>(how), source, -1);
            grouped_steps(output, columns->grouping, source, -1);
        }
        return true;
    }

    // --- Steps of one scope ------------------------------------------------------------------------------------

    void scope_edges(int s) {
        const ScopeInfo& info = scopes_[s];
        std::vector<py::object> wheres, groups, havings, qualifies, joins;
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
            else if (is_a(n, T.pivot)) {
                pivoted_ = pivoted_ || !pivot_followed(n);
                return false;  // read through the columns that read its outputs
            }
            return true;
        });

        // Columns are resolved where a projection first reads them, so the model's columns are met in the order
        // of its edges: each projection's own columns (those of the named windows it uses among them), then its
        // scope's clause columns.

        // A branch that only decides which rows of the first branch stay (the second of an EXCEPT or INTERSECT)
        // compares whole rows: every column it reads, its projections' included, filters every output.
        bool filters_only = scopes_.only_filters(s);
        States through = filters_only ? step(FILTER) : kAsIsPath;
        py::list selects = scopes_.projections(s);

        // Clause columns, in the order WHERE, GROUP BY, HAVING, QUALIFY, join conditions (after the projections'
        // columns of a branch that only filters).
        std::vector<Pending> clause_columns;
        Sink to_clauses = [&](py::handle col, int cs, Kind kind) {
            clause_columns.push_back({py::reinterpret_borrow<py::object>(col), cs, compose(through, step(kind))});
        };
        auto clause = [&](const std::vector<py::object>& found, Kind kind) {
            for (auto& c : found) reads_.of(c, s, kind, to_clauses);
        };
        if (filters_only)
            for (py::handle sel : selects) reads_.of(sel, s, projection_kind(sel), to_clauses);
        clause(wheres, FILTER);
        for (auto& group : groups) {
            reads_.of(group, s, GROUP_BY, to_clauses);
            for (auto& grouped : reads_.all_grouped(info.expression, group, s))
                reads_.of(grouped, s, GROUP_BY, to_clauses);
        }
        clause(havings, HAVING);
        clause(qualifies, QUALIFY);
        for (auto& join : joins) {
            reads_.of_join_condition(get_arg(join, "on"), s, to_clauses);
            reads_.of_lateral_rows(join, s, to_clauses);
        }
        LazyColumns& clauses = clauses_[s];  // kept for the columns a star left standing here gives
        clauses = LazyColumns{std::move(clause_columns), {}};

        std::vector<int> to_owner = scopes_.owner_positions(s);
        for (size_t i = 0; i < selects.size(); ++i) {
            py::object sel = selects[i];
            if (unfollowed_spreads_ && unfollowed_spread(sel)) continue;  // its columns are not known
            int position = to_owner.empty() ? static_cast<int>(i) : to_owner[i];
            int output = position < 0 ? -1 : output_node(info.owner, static_cast<size_t>(position));
            if (output < 0) continue;
            if (!filters_only)
                reads_.of(sel, s, projection_kind(sel),
                          [&](py::handle c, int cs, Kind kind) { steps_.add_step(output, resolve(c, cs), step(kind)); });
            add_steps(output, clauses);
        }
    }

    void add_steps(int output, LazyColumns& columns) {
        for (auto& c : columns.pending) columns.targets.emplace_back(resolve(c.column, c.scope), c.states);
        columns.pending.clear();
        for (auto& [target, states] : columns.targets) steps_.add_step(output, target, states);
    }

    // --- Reduction ---------------------------------------------------------------------------------------------

    ModelEdges reduce() {
        return steps_.reduce(in_.enabled, [this](int id) { return display(id); });
    }

    // A column's name in messages.
    py::str display(int id) {
        const ColumnNode& n = steps_[id];
        if (n.name) return n.name;
        if (n.display) return n.display;
        return scopes_.output_display(n.scope, scopes_.output_names(n.scope)[n.position]);
    }

    const ModelInput& in_;
    ModelScopes scopes_;
    ModelOutputs outputs_;
    ColumnReads reads_;
    py::str marker_, dot_;
    ColumnSteps steps_;
    std::vector<std::vector<int>> output_nodes_;  // per owner: the node of each output, once asked for
    std::vector<LazyColumns> clauses_;  // per scope once walked: its clause columns
    py::dict star_outputs_;  // (owner, name) -> the node of a column a standing star gives (star_output)
    std::vector<py::dict> turned_nodes_;  // per turn of the model's scopes: output -> its node, once made
    py::dict text_nodes_, function_nodes_, row_nodes_;
    bool pivoted_ = false;  // a PIVOT or UNPIVOT whose columns are not known
    bool unfollowed_spreads_;  // the model holds a COLUMNS(...) or star filter whose columns are not known
};

}  // namespace

ModelEdges model_lineage(const ModelInput& in) {
    return on_deep_stack([&] { return ModelGraph(in).run(); });
}

}  // namespace zv::lineage
