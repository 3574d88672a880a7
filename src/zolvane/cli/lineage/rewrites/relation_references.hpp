// A model may name one of the project's relations otherwise than dbt renders it: by hand (`main.t`, `db.main.t`,
// `db."main".t`, `t`), or through dbt (`{{ target.schema }}.t`, `{{ ref('t').include(database=False) }}`,
// `{{ ref('t').identifier }}`), with its dependency declared in a `-- depends_on:` comment. Only dbt's own rendering
// is replaced in the SQL text; DuckDB resolves the other names with its default database and schema, so such a
// table is the relation all the same.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Rewrites in place each table of the parsed `tree` (DuckDB's SQL; other dialects are left as they are) whose name
// DuckDB resolves to exactly one relation of the project as the replaced name of that relation (its alias kept),
// so that the schema filter, qualification and the walk read it as dbt's rendering of the name. A name is resolved
// as DuckDB does: `t` in the default database's schema main, `s.t` in the schema s of the default database or in
// the database s's schema main, `d.s.t` as written; names compare without regard to case. A name that a common
// table expression in reach takes (one of a WITH clause around the table, defined before the expression that holds
// it) stays as it is, and so does any name no relation of the project answers to.
// `find_replace` maps the project's relation names to their replaced names and `node_lookup_inv` relation names to
// node ids; the default database is the one the project's models are mostly built in (the target's, unless a
// model is configured into another). Both mappings are taken to stay as they are while they are in use.
void name_relations_as_resolved(py::handle tree, py::handle find_replace, py::handle node_lookup_inv,
                                py::handle dialect);

}  // namespace zv::lineage
