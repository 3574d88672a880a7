#include "zolvane/cli/lineage/rewrites/rewrite_order.hpp"

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/column_sets/spread_columns.hpp"
#include "zolvane/cli/lineage/column_sets/struct_unnests.hpp"
#include "zolvane/cli/lineage/pivots/grouped_pivots.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statements.hpp"
#include "zolvane/cli/lineage/qualification/own_relation.hpp"
#include "zolvane/cli/lineage/rewrites/column_list_sources.hpp"
#include "zolvane/cli/lineage/rewrites/implicit_laterals.hpp"
#include "zolvane/cli/lineage/rewrites/positional_columns.hpp"
#include "zolvane/cli/lineage/rewrites/relation_qualifiers.hpp"
#include "zolvane/cli/lineage/rewrites/relation_references.hpp"
#include "zolvane/cli/lineage/sql/schema_cache.hpp"

namespace zv::lineage {

namespace {

using Rewrite = py::object (*)(Rewriting&, py::object tree);

bool duckdb(const Rewriting& r) { return r.dialect.equal(py::str("duckdb")); }

void add_unfollowed(Rewriting& r, const py::list& texts) {
    for (py::handle text : texts) r.unfollowed.append(text);
}

py::object relations_as_resolved(Rewriting& r, py::object tree) {
    r.undecided = name_relations_as_resolved(tree, r.find_replace, r.search_path, r.dialect, r.model);
    return tree;
}

// sqlglot would build (and normalize) a schema object from the mapping in both qualify and optimize; it is built
// once per model and the same one handed to both.
py::object schema_of_tables_read(Rewriting& r, py::object tree) {
    py::object filtered = global(r.g, "filter_schema")(tree, r.project_schema);
    r.schema = SchemaCache::schema_for(with_own_outputs(r.g, filtered, r.own_relation, tree, r.sql, r.dialect),
                                       r.project_schema, r.dialect);
    return tree;
}

py::object pivot_statements(Rewriting& r, py::object tree) {
    return mentions_pivot(r.sql) ? write_pivot_statements(r.g, tree, r.dialect) : tree;
}

py::object grouped_pivots(Rewriting& r, py::object tree) {
    if (mentions_pivot(r.sql)) ungroup_pivots(r.g, tree);
    return tree;
}

py::object relations_by_own_name(Rewriting& r, py::object tree) {
    name_relations_as_read(tree, r.schema);
    return tree;
}

py::object column_lists(Rewriting& r, py::object tree) {
    if (duckdb(r)) write_column_list_sources(r.g, tree, r.schema, r.dialect);
    return tree;
}

py::object implicit_laterals(Rewriting& r, py::object tree) {
    if (duckdb(r)) write_implicit_laterals(tree, r.schema);
    return tree;
}

py::object positions_before_sets(Rewriting& r, py::object tree) {
    if (mentions_positions(r.sql)) write_positional_columns(r.g, tree, r.schema, r.dialect, Positions::BEFORE_SETS);
    return tree;
}

py::object struct_unnests(Rewriting& r, py::object tree) {
    if (mentions_unnest(r.sql)) expand_struct_unnests(r.g, tree, r.schema, r.dialect);
    return tree;
}

py::object spreads(Rewriting& r, py::object tree) {
    if (mentions_spread(r.sql))
        add_unfollowed(r, spread_columns(r.g, tree, r.schema, r.dialect, r.written_sql, r.spellings));
    return tree;
}

py::object positions(Rewriting& r, py::object tree) {
    if (mentions_positions(r.sql))
        add_unfollowed(r, write_positional_columns(r.g, tree, r.schema, r.dialect, Positions::ALL,
                                                   &r.positions_over_turns));
    return tree;
}

// The rewrites, in the order they run.
constexpr Rewrite kOrder[] = {
    // Tables named otherwise than dbt renders a relation, as the relations DuckDB resolves them to: the schema
    // below and every rewrite after it read the relations a tree names.
    relations_as_resolved,
    // The catalog's tables the tree reads: the schema that the rewrites below and qualification read.
    schema_of_tables_read,
    // DuckDB's PIVOT and UNPIVOT statements as the queries they stand for: every rewrite below reads a query.
    pivot_statements,
    // A PIVOT's GROUP BY (the statement's too, a PIVOT (...) since the line above) as a plain PIVOT over a query of
    // the columns it reads, whose columns the rewrites below can tell.
    grouped_pivots,
    // Relations named by their own names, before any rewrite moves a source or reads a column by its qualifier.
    relations_by_own_name,
    // Alias column lists as DuckDB names them, on sources qualification reads from anywhere (a LATERAL too):
    // before the rewrites that read a source's columns by their names or positions.
    column_lists,
    // Subqueries joined laterally without the keyword, which read the sources before them by those names.
    implicit_laterals,
    // Positional references, where their FROM clause's columns are known now: those inside an UNNEST of a struct or
    // read by COLUMNS(...) are written before those rewrites read them.
    positions_before_sets,
    // Projections that give sets of columns: an UNNEST of a struct, then COLUMNS(...) and star filters, which may
    // select among the fields the first gives. They select by the names the alias lists above give, spelled as the
    // lists write them (column_spellings.hpp); a list over a query that holds one names the columns it is written as.
    struct_unnests,
    spreads,
    // Positional references over queries whose sets of columns the two lines above have written.
    positions,
};

}  // namespace

py::object rewrite_before_qualification(Rewriting& r, py::object tree) {
    for (Rewrite rewrite : kOrder) tree = rewrite(r, std::move(tree));
    return tree;
}

}  // namespace zv::lineage
