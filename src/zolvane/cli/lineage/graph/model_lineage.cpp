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

#include <vector>

#include "support/deep_stack.hpp"
#include "zolvane/cli/lineage/column_sets/spread_columns.hpp"
#include "zolvane/cli/lineage/graph/column_nodes.hpp"
#include "zolvane/cli/lineage/graph/column_resolution.hpp"
#include "zolvane/cli/lineage/graph/path_states.hpp"
#include "zolvane/cli/lineage/pivots/unread_pivot_warnings.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/column_reads.hpp"
#include "zolvane/cli/lineage/walk/model_outputs.hpp"
#include "zolvane/cli/lineage/walk/model_scopes.hpp"
#include "zolvane/cli/lineage/walk/pivot_columns.hpp"
#include "zolvane/cli/lineage/walk/projection_kind.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

class ModelGraph {
public:
    explicit ModelGraph(const ModelInput& in)
        : in_(in),
          scopes_(in.tree, in.catalog, in.model_name),
          outputs_(scopes_, in.model_name, in.snapshot),
          reads_(scopes_),
          nodes_(scopes_, outputs_),
          resolution_(scopes_, reads_, nodes_),
          unfollowed_spreads_(holds_unfollowed_spread(in.tree)) {}

    ModelEdges run() {
        ModelEdges result;
        auto build = [&] { return in_.build_scope(in_.tree); };
        py::object root = in_.root_scope ? py::reinterpret_borrow<py::object>(in_.root_scope)
                                         : without_unread_pivot_warnings(true, build);
        if (root.is_none()) {
            if (resolution_.root_pivot(in_.tree, in_.model_name, in_.catalog)) return reduce();
            result.pivoted = !find_all(in_.tree, T.pivot).empty();
            return result;
        }
        scopes_.collect(root);
        resolution_.size_for(scopes_.size());
        for (int s = 0; s < scopes_.size(); ++s)
            if (scopes_[s].query) scope_edges(s);
        result = reduce();
        result.pivoted = pivoted_;
        result.stale_catalog = outputs_.stale_catalog();
        result.unfollowed_struct_stars = scopes_.unfollowed_struct_stars();
        return result;
    }

private:
    // The clauses of one scope's query, those of the scopes nested in it left out.
    struct Clauses {
        std::vector<py::object> wheres, groups, havings, qualifies, joins;
    };

    void scope_edges(int s) {
        Clauses found = clauses_of(s);
        // Columns are resolved where a projection first reads them, so the model's columns are met in the order
        // of its edges: each projection's own columns (those of the named windows it uses among them), then its
        // scope's clause columns.

        // A branch that only decides which rows of the first branch stay (the second of an EXCEPT or INTERSECT)
        // compares whole rows: every column it reads, its projections' included, filters every output.
        bool filters_only = scopes_.only_filters(s);
        py::list selects = scopes_.projections(s);
        LazyColumns& clauses = resolution_.clauses(s);  // kept for the columns a star left standing here gives
        clauses = LazyColumns{clause_columns(s, found, filters_only, selects), {}};
        projection_steps(s, selects, filters_only, clauses);
    }

    Clauses clauses_of(int s) {
        py::handle expression = scopes_[s].expression;
        Clauses found;
        walk(expression, [&](const py::object& n) {
            if (n.ptr() != expression.ptr() && scopes_.of_expression(n) >= 0) return false;  // a child scope
            if (is_a(n, T.column)) return false;
            // An aggregate's FILTER (WHERE ...) is no WHERE of the query: the projection reads it.
            if (is_a(n, T.filter)) return false;
            if (is_a(n, T.where)) found.wheres.push_back(n);
            else if (is_a(n, T.group)) found.groups.push_back(n);
            else if (is_a(n, T.having)) found.havings.push_back(n);
            else if (is_a(n, T.qualify)) found.qualifies.push_back(n);
            else if (is_a(n, T.join)) found.joins.push_back(n);
            else if (is_a(n, T.pivot)) {
                pivoted_ = pivoted_ || !pivot_followed(n);
                return false;  // read through the columns that read its outputs
            }
            return true;
        });
        return found;
    }

    // Clause columns, in the order WHERE, GROUP BY, HAVING, QUALIFY, join conditions (after the projections'
    // columns of a branch that only filters).
    std::vector<Pending> clause_columns(int s, const Clauses& found, bool filters_only, const py::list& selects) {
        States through = filters_only ? step(FILTER) : kAsIsPath;
        std::vector<Pending> columns;
        Sink to_clauses = [&](py::handle col, int cs, Kind kind) {
            columns.push_back({py::reinterpret_borrow<py::object>(col), cs, compose(through, step(kind))});
        };
        auto clause = [&](const std::vector<py::object>& nodes, Kind kind) {
            for (auto& c : nodes) reads_.of(c, s, kind, to_clauses);
        };
        if (filters_only)
            for (py::handle sel : selects) reads_.of(sel, s, projection_kind(sel), to_clauses);
        clause(found.wheres, FILTER);
        for (auto& group : found.groups) {
            reads_.of(group, s, GROUP_BY, to_clauses);
            for (auto& grouped : reads_.all_grouped(scopes_[s].expression, group, s))
                reads_.of(grouped, s, GROUP_BY, to_clauses);
        }
        clause(found.havings, HAVING);
        clause(found.qualifies, QUALIFY);
        for (auto& join : found.joins) {
            reads_.of_join_condition(get_arg(join, "on"), s, to_clauses);
            reads_.of_lateral_rows(join, s, to_clauses);
        }
        return columns;
    }

    // Each output's steps: to the columns of its projection (unless the branch only filters), then to the clause
    // columns of its scope.
    void projection_steps(int s, const py::list& selects, bool filters_only, LazyColumns& clauses) {
        int owner = scopes_[s].owner;
        std::vector<int> to_owner = scopes_.owner_positions(s);
        for (size_t i = 0; i < selects.size(); ++i) {
            py::object sel = selects[i];
            if (unfollowed_spreads_ && unfollowed_spread(sel)) continue;  // its columns are not known
            int position = to_owner.empty() ? static_cast<int>(i) : to_owner[i];
            int output = position < 0 ? -1 : nodes_.output(owner, static_cast<size_t>(position));
            if (output < 0) continue;
            if (!filters_only) resolution_.add_projection_steps(output, sel, s);
            resolution_.add_steps(output, clauses);
        }
    }

    ModelEdges reduce() {
        return nodes_.steps().reduce(in_.enabled, [this](int id) { return nodes_.display(id); });
    }

    const ModelInput& in_;
    ModelScopes scopes_;
    ModelOutputs outputs_;
    ColumnReads reads_;
    ColumnNodes nodes_;
    ColumnResolution resolution_;
    bool pivoted_ = false;  // a PIVOT or UNPIVOT whose columns are not known
    bool unfollowed_spreads_;  // the model holds a COLUMNS(...) or star filter whose columns are not known
};

}  // namespace

ModelEdges model_lineage(const ModelInput& in) {
    return on_deep_stack([&] { return ModelGraph(in).run(); });
}

}  // namespace zv::lineage
