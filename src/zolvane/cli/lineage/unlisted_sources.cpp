#include "zolvane/cli/lineage/unlisted_sources.hpp"

#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// Whether `table`, a Table that names a relation, reads one that `schema` does not list; a common table expression
// (among `ctes`, by name) is none.
template <class Names>
bool unlisted_relation(py::handle table, const Names& ctes, py::handle schema) {
    if (!truthy(table.attr("db")) && ctes.contains(table.attr("name"))) return false;
    return !truthy(schema.attr("column_names")(table));
}

}  // namespace

void attribute_to_unlisted_source(py::dict g, py::handle tree, py::handle schema, py::handle dialect) {
    py::object schema_object = import_from("sqlglot.schema", "ensure_schema")(schema, py::arg("dialect") = dialect);
    // Only a table the schema does not list (no common table expression) or a table function (read_csv(...),
    // whose columns nothing lists) leaves sources of unknown columns behind: without one, the scopes need no
    // second look. One walk finds both.
    py::set ctes;
    std::vector<py::object> tables;
    walk(tree, [&](const py::object& node) {
        if (is_a(node, T.cte)) ctes.add(node.attr("alias"));
        else if (is_a(node, T.table)) tables.push_back(node);
        return true;
    });
    bool unlisted_table = false;
    for (auto& table : tables) {
        unlisted_table = !is_a(table.attr("this"), T.identifier) || unlisted_relation(table, ctes, schema_object);
        if (unlisted_table) break;
    }
    if (!unlisted_table) return;

    py::object exp = global(g, "exp");
    py::object select = exp.attr("Select");
    py::object to_identifier = exp.attr("to_identifier");
    py::object resolver_class = import_from("sqlglot.optimizer.resolver", "Resolver");
    py::str star("*");
    for (auto scope : global(g, "traverse_scope")(tree)) {
        if (!py::isinstance(scope.attr("expression"), select)) continue;
        py::list unqualified(scope.attr("unqualified_columns"));
        if (unqualified.empty()) continue;
        py::object resolver = resolver_class(scope, schema_object);
        py::object unlisted;
        int count = 0;
        for (auto name : scope.attr("selected_sources")) {
            py::object columns = resolver.attr("get_source_columns")(name);
            if (!truthy(columns) || columns.contains(star)) {
                unlisted = py::reinterpret_borrow<py::object>(name);
                ++count;
            }
        }
        if (count != 1) continue;
        for (auto column : unqualified) column.attr("set")("table", to_identifier(unlisted));
    }
}

StandingStars standing_stars(py::dict g, py::handle tree, py::handle schema) {
    StandingStars found;
    py::object schema_object = import_from("sqlglot.schema", "ensure_schema")(schema);
    for (auto scope : global(g, "traverse_scope")(tree)) {
        py::object query = scope.attr("expression");
        if (!is_a(query, T.select)) continue;
        bool star = false;
        for (auto projection : query.attr("expressions"))
            star = star || is_a(projection, T.star) || is_a(projection.attr("this"), T.star);
        if (!star) continue;
        found.any = true;
        py::dict ctes = scope.attr("cte_sources");
        for (auto source : py::dict(scope.attr("sources")).attr("values")()) {
            if (!is_a(source, T.table)) continue;
            if (!is_a(source.attr("this"), T.identifier)) continue;  // a table function
            // A common table expression under a PIVOT or UNPIVOT stands as a table.
            if (unlisted_relation(source, ctes, schema_object)) {
                found.over_unlisted_relation = true;
                return found;
            }
        }
    }
    return found;
}

}  // namespace zv::lineage
