/*
 * Applies the struct UNNEST expansion and then the spread rewrite to a tree, each only when its
 * check on the SQL text passes; with no spread, an empty list comes back.
 */
#include "zolvane/cli/lineage/column_sets.hpp"

#include "zolvane/cli/lineage/spread_columns.hpp"
#include "zolvane/cli/lineage/struct_unnests.hpp"

namespace zv::lineage {

py::list write_column_sets(py::dict g, py::handle tree, py::handle schema, py::handle dialect, py::handle sql,
                           py::handle written_sql, py::handle spellings) {
    if (mentions_unnest(sql)) expand_struct_unnests(g, tree, schema, dialect);
    if (!mentions_spread(sql)) return py::list();
    return spread_columns(g, tree, schema, dialect, written_sql, spellings);
}

}  // namespace zv::lineage
