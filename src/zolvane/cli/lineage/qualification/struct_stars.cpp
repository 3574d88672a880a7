/*
 * Expands DuckDB struct stars. It first collects the select queries whose scope has a Dot star
 * standing directly as a projection. Only when there are any does it annotate types over the whole
 * tree against `schema`. It then rebuilds each collected query's projection list, using sqlglot's
 * `_expand_struct_stars` for the fields and applying EXCLUDE and REPLACE.
 */
#include "zolvane/cli/lineage/qualification/struct_stars.hpp"

#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

bool expand_struct_stars(py::dict g, py::handle tree, py::handle schema, py::handle dialect) {
    py::object dot = global(g, "exp").attr("Dot");
    // The queries with a struct's star among their projections.
    std::vector<py::object> queries;
    for (auto scope : global(g, "traverse_scope")(tree)) {
        py::object query = scope.attr("expression");
        if (!is_a(query, T.select)) continue;
        for (auto star : scope.attr("stars"))
            if (py::isinstance(star, dot) && py::object(star.attr("parent")).is(query)) {
                queries.push_back(query);
                break;
            }
    }
    if (queries.empty()) return false;
    // The field list is read from the struct's annotated type, so annotation must come first.
    import_from("sqlglot.optimizer.annotate_types", "annotate_types")(tree, py::arg("schema") = schema,
                                                                       py::arg("dialect") = dialect);
    py::object fields_of = import_from("sqlglot.optimizer.qualify_columns", "_expand_struct_stars");
    py::object read_as = import_from("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(dialect);
    bool expanded = false;
    for (auto& query : queries) {
        py::list projections;
        for (auto projection : query.attr("expressions")) {
            py::list fields = py::isinstance(projection, dot) && truthy(projection.attr("is_star"))
                                  ? py::list(fields_of(projection, read_as))
                                  : py::list();
            // An empty list means the struct's type was not known: the projection stays as
            // written.
            if (fields.empty()) {
                projections.append(projection);
                continue;
            }
            // EXCLUDE drops fields, REPLACE computes them anew.
            py::object star = get_arg(projection, "expression");
            py::set excluded = excluded_names(star);
            py::dict replaced;
            // REPLACE is keyed by alias. Over STRUCT(a, b), `s.* REPLACE (s.a * 2 AS a)` gives
            // `s.a * 2 AS a, s.b AS b`, and `EXCLUDE (b)` gives `s.a AS a`.
            for (auto r : list_arg(star, "replace")) replaced[r.attr("alias")] = r;
            for (auto field : fields) {
                py::object name = field.attr("alias");
                if (!excluded.contains(name)) projections.append(replaced.contains(name) ? replaced[name] : field);
            }
            expanded = true;
        }
        query.attr("set")("expressions", projections);
    }
    // True once at least one star yielded fields.
    return expanded;
}

}  // namespace zv::lineage
