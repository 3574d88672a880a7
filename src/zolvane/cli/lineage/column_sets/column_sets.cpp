/*
 * Tells whether a query's own select list holds a projection that gives a set of columns: an
 * UNNEST, a star filter, or COLUMNS anywhere inside a projection.
 */
#include "zolvane/cli/lineage/column_sets/column_sets.hpp"

#include "zolvane/cli/lineage/column_sets/column_name_filters.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

bool gives_column_set(py::handle select) {
    for (py::handle p : list_arg(select, "expressions")) {
        py::object inner = is_a(p, T.alias) ? get_arg(p, "this") : py::reinterpret_borrow<py::object>(p);
        if (is_a(inner, T.explode) || filtered_star(inner)) return true;
        bool spread = false;
        walk(inner, [&](const py::object& node) {
            spread = spread || is_a(node, T.columns);
            // Stops descending once a spread is found, and never enters a nested query, whose
            // COLUMNS belong to that query's own select list.
            return !spread && !is_a(node, T.select) && !is_a(node, T.subquery);
        });
        if (spread) return true;
    }
    return false;
}

}  // namespace zv::lineage
