#include "zolvane/cli/lineage/pivots/turned_alias_refs.hpp"

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The names of the columns the last turn of a query gives (sqlglot's names), or None when they are not known.
py::object turned_columns(py::handle scope, py::handle schema) {
    py::object pivot = py::list(scope.attr("pivots"))[py::len(scope.attr("pivots")) - 1];
    py::object holder = pivot.attr("parent");
    py::object resolver = import_from("sqlglot.optimizer.resolver", "Resolver")(scope, schema);
    py::object name = holder.attr("alias_or_name");
    if (!scope.attr("sources").contains(name)) return py::none();
    py::object columns = resolver.attr("get_source_columns")(name);
    for (auto turn : list_arg(holder, "pivots")) {
        if (!truthy(columns) || columns.contains(py::str("*"))) return py::none();
        columns = turn.attr("output_columns")(columns);
    }
    return truthy(columns) ? columns : py::none();
}

// Whether `expression` aggregates, outside the queries nested in it.
bool aggregates(py::handle expression) {
    bool found = false;
    walk(expression, [&](const py::object& n) {
        found = found || is_a(n, T.agg_func);
        return !found && !is_a(n, T.subquery);
    });
    return found;
}

}  // namespace

void expand_alias_refs_over_turns(py::dict g, py::handle tree, py::handle schema) {
    py::object walk_in_scope = import_from("sqlglot.optimizer.scope", "walk_in_scope");
    for (auto scope : global(g, "traverse_scope")(tree)) {
        py::object query = scope.attr("expression");
        if (!is_a(query, T.select) || !truthy(scope.attr("pivots"))) continue;
        py::object turn = py::list(scope.attr("pivots"))[py::len(scope.attr("pivots")) - 1];
        py::str qualifier = turn.attr("alias");
        py::object given = turned_columns(scope, schema);
        if (PyUnicode_GET_LENGTH(qualifier.ptr()) == 0 || given.is_none()) continue;
        py::dict aliases;  // output alias -> the expression it names, for the parts after it
        // A reference to an alias the turn gives no column of, read as that alias's expression; an aggregate
        // cannot stand in a GROUP BY.
        auto expand = [&](py::handle part, bool grouping) {
            if (part.is_none()) return;
            std::vector<py::object> references;
            for (auto node : walk_in_scope(part))
                if (is_a(node, T.column) && py::str(node.attr("table")).equal(qualifier) &&
                    aliases.contains(node.attr("name")) && !given.contains(node.attr("name")))
                    references.push_back(py::reinterpret_borrow<py::object>(node));
            for (auto& column : references) {
                py::object named = aliases[column.attr("name")];
                if (grouping && aggregates(named)) continue;
                column.attr("replace")(is_a(named, T.column) ? named.attr("copy")() : global(g, "exp").attr("paren")(named));
            }
        };
        for (auto projection : query.attr("selects")) {
            expand(projection, false);
            if (is_a(projection, T.alias)) aliases[projection.attr("alias")] = get_arg(projection, "this");
        }
        for (const char* clause : {"where", "having", "qualify"}) expand(get_arg(query, clause), false);
        expand(get_arg(query, "group"), true);
    }
}

}  // namespace zv::lineage
