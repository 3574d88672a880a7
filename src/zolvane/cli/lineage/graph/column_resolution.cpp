#include "zolvane/cli/lineage/graph/column_resolution.hpp"

#include <Python.h>

#include <cstdint>
#include <optional>

#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/alias_column_lists.hpp"
#include "zolvane/cli/lineage/walk/pivot_columns.hpp"
#include "zolvane/cli/lineage/walk/projection_kind.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

int ColumnResolution::resolve(py::handle column, int scope) {
    py::object args = args_of(column);
    if (is_a(column, T.table_column)) return whole_row(name_of(arg_in(args, "this")), scope);
    py::object table = arg_in(args, "table");
    if (table.is_none()) return -1;
    py::str qualifier = name_of(table);
    if (PyUnicode_GET_LENGTH(qualifier.ptr()) == 0) return -1;
    py::object this_ = arg_in(args, "this");
    // A struct's star read whole: its fields are read by the names the queries reading it give.
    if (is_a(this_, T.star) && scopes_.struct_star(scope, column).is) return -1;
    py::str name = this_.is_none() ? py::str(column.attr("name")) : name_of(this_);
    for (int s = scope; s >= 0; s = scopes_[s].parent) {
        py::object source = scopes_.source_named(s, qualifier);
        long turn = scopes_.turn_of(s, qualifier, source);
        if (turn >= 0) return from_pivot(static_cast<size_t>(turn), name);
        if (source) return from_source(source, name, s, qualifier);
    }
    return nodes_.text(str_concat(qualifier, ".", name));
}

void ColumnResolution::add_projection_steps(int output, py::handle projection, int scope) {
    reads_.of(projection, scope, projection_kind(projection), [&](py::handle c, int cs, Kind kind) {
        nodes_.steps().add_step(output, resolve(c, cs), step(kind));
    });
}

void ColumnResolution::add_steps(int output, LazyColumns& columns) {
    for (auto& c : columns.pending) columns.targets.emplace_back(resolve(c.column, c.scope), c.states);
    columns.pending.clear();
    for (auto& [target, states] : columns.targets) nodes_.steps().add_step(output, target, states);
}

// A relation's name read as a value (qualification made it a TableColumn): DuckDB reads the source of that name as
// its whole row, a struct of its columns, computed from every column of it. -1 when no source has that name.
int ColumnResolution::whole_row(py::str name, int scope) {
    for (int s = scope; s >= 0; s = scopes_[s].parent) {
        py::object source = scopes_.source_named(s, name);
        if (!source) continue;
        py::tuple key = py::make_tuple(s, name);
        if (int known = ColumnNodes::made_before(row_nodes_, key); known != ColumnNodes::kNotMade) return known;
        int id = nodes_.inner(str_concat(name, ".", py::str("*")));
        row_nodes_[key] = id;
        py::list columns;
        ColumnSteps& steps = nodes_.steps();
        if (scopes_.source_columns(s, name, columns)) {
            for (py::handle c : columns) steps.add_step(id, resolve(c, s), step(TRANSFORM));
        } else if (is_a(source, T.table) && !is_a(get_arg(source, "this"), T.identifier)) {
            steps.add_step(id, function_node(source, py::str("*"), get_arg(source, "this"), s), step(TRANSFORM));
        }
        return id;
    }
    return -1;
}

// A column of `source` (a Table or a Scope of `scope`'s sources), as it is before a PIVOT or UNPIVOT; `qualifier`,
// when given, names the source in `scope`.
int ColumnResolution::from_source(const py::object& source, py::handle name, int scope, py::handle qualifier) {
    if (is_a(source, T.table)) {
        py::object this_ = get_arg(source, "this");
        if (!this_.is_none() && !is_a(this_, T.identifier)) return function_node(source, name, this_, scope);
        py::object relation = source.attr("name");
        py::object read = column_under_alias(source, name, scopes_.catalog_columns(relation));
        return read ? nodes_.text(str_concat(relation, ".", read)) : -1;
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
            if (query >= 0 && listed >= 0) return nodes_.output(scopes_[query].owner, static_cast<size_t>(listed));
            if (query >= 0) return output_by_name(scopes_[query].owner, name);
        }
        return function_node(info.expression, name, info.expression, found);
    }
    // A query read under an alias that lists column names (`c AS cc(a)`; a subquery's list qualification has
    // written into it).
    py::object item = qualifier ? scopes_.item_named(scope, qualifier) : py::object();
    long listed = item ? listed_position(item, name) : -1;
    if (listed >= 0) return nodes_.output(info.owner, static_cast<size_t>(listed));
    // A recursive reference names the first branch of its set operation, whose owner is the whole.
    return output_by_name(info.owner, name);
}

// An output column of a table function (UNNEST, LATERAL FLATTEN, generate_series, ...): computed from every column
// its arguments read, resolved from `scope`.
int ColumnResolution::function_node(py::handle source, py::handle column, py::handle arguments, int scope) {
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<uintptr_t>(source.ptr())), column);
    if (int known = ColumnNodes::made_before(function_nodes_, key); known != ColumnNodes::kNotMade) return known;
    int id = nodes_.inner(str_concat(source.attr("alias_or_name"), ".", column));
    function_nodes_[key] = id;
    reads_.of(arguments, scope, TRANSFORM,
              [&](py::handle c, int s, Kind) { nodes_.steps().add_step(id, resolve(c, s), step(TRANSFORM)); });
    return id;
}

int ColumnResolution::output_by_name(int owner, py::handle name) {
    long position = scopes_.output_position(owner, name);
    return position < 0 ? star_output(owner, name) : nodes_.output(owner, static_cast<size_t>(position));
}

// A column of the query `owner` that a star left standing there gives (its source's columns are not listed, as a
// table function's), named by the query that reads it: the column the star reads (a struct's star: the field,
// computed from the struct), with the clauses of its query.
// -1 when the query has no such star or the column cannot be placed.
int ColumnResolution::star_output(int owner, py::handle name) {
    if (!scopes_[owner].star_left || !scopes_[owner].query) return -1;
    py::tuple key = py::make_tuple(owner, name);
    if (int known = ColumnNodes::made_before(star_outputs_, key); known != ColumnNodes::kNotMade) return known;
    int id = -1;
    for (py::handle p : scopes_.projections(owner)) {
        if (!is_star(p)) continue;
        py::object column = scopes_.star_column(owner, p, name);
        if (!column) continue;
        id = nodes_.inner(scopes_.output_display(owner, name));
        add_projection_steps(id, column, owner);
        add_steps(id, clauses(owner));
        break;
    }
    star_outputs_[key] = id;
    return id;
}

// A column of the source that turn `index` turns: an output of the turn, or a column it passes through. A PIVOT
// groups its rows by the columns it passes through: each of its columns is grouped by them.
int ColumnResolution::from_pivot(size_t index, py::handle name) {
    if (turned_nodes_.size() <= index) turned_nodes_.resize(index + 1);
    // Copies: resolving a column may find further turns, which ends references to those found before.
    py::dict made = turned_nodes_[index];
    const TurnedSource& turned = scopes_.turned(index);
    if (!turned.followed) return -1;
    py::object source = turned.source;
    int scope = turned.scope;
    py::str alias = turned.alias;
    bool grouped = turned.columns.grouped;
    if (int known = ColumnNodes::made_before(made, name); known != ColumnNodes::kNotMade) return known;
    PyObject* found = PyDict_GetItemWithError(turned.columns.outputs.ptr(), name.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object how = py::reinterpret_borrow<py::object>(found);
    if (!how && turned.columns.dropped.contains(name)) return -1;
    py::object grouping = grouped ? scopes_.passed_through(index) : py::none();
    bool grouping_column = !grouping.is_none() && grouping.contains(name);
    if (!how && !grouping_column) return from_source(source, name, scope);
    int id = nodes_.inner(str_concat(alias, ".", name));
    made[py::reinterpret_borrow<py::object>(name)] = id;
    if (how) turned_steps(id, py::reinterpret_borrow<py::tuple>(how), source, scope);
    else nodes_.steps().add_step(id, from_source(source, name, scope), step(AS_IS));
    if (!grouping.is_none()) grouped_steps(id, grouping, source, scope);
    return id;
}

// The steps of an output of a turn to the columns it reads (`how`, as PivotColumns holds it) before the turn.
void ColumnResolution::turned_steps(int output, py::tuple how, const py::object& source, int scope) {
    auto kind = static_cast<Kind>(how[0].cast<int>());
    for (py::handle column : py::list(how[1]))
        nodes_.steps().add_step(output, from_source(source, column, scope), step(kind));
    for (py::handle column : py::list(how[2]))
        nodes_.steps().add_step(output, from_source(source, column, scope), step(FILTER));
}

void ColumnResolution::grouped_steps(int output, py::handle grouping, const py::object& source, int scope) {
    for (py::handle column : grouping)
        nodes_.steps().add_step(output, from_source(source, column, scope), step(GROUP_BY));
}

bool ColumnResolution::root_pivot(py::handle tree, py::handle model_name, py::handle catalog) {
    std::optional<PivotColumns> columns = dynamic_pivot_columns(tree, scopes_.catalog_columns(model_name), catalog);
    if (!columns) return false;
    py::object source = get_arg(tree, "this");
    for (auto [column, how] : columns->outputs) {
        int output = nodes_.named(str_concat(model_name, ".", column));
        turned_steps(output, py::reinterpret_borrow<py::tuple>(how), source, -1);
        grouped_steps(output, columns->grouping, source, -1);
    }
    return true;
}

}  // namespace zv::lineage
