// A model may name one of the project's relations otherwise than dbt renders it: by hand (`main.t`, `db.main.t`,
// `db."main".t`, `t`), or through dbt (`{{ target.schema }}.t`, `{{ ref('t').include(database=False) }}`,
// `{{ ref('t').identifier }}`), with its dependency declared in a `-- depends_on:` comment. Only dbt's own rendering
// is replaced in the SQL text; DuckDB resolves the other names along its search path (search_path.hpp), so such a
// table is the relation all the same.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <unordered_set>

namespace zv::lineage {
namespace py = pybind11;

// Rewrites in place each table of the parsed `tree` (DuckDB's SQL; other dialects are left as they are) whose name
// DuckDB resolves to exactly one relation of the project as the replaced name of that relation (its alias kept),
// so that the schema filter, qualification and the walk read it as dbt's rendering of the name. A name is resolved
// as DuckDB does for the model `model` (its relation name as dbt renders it): a view's in its own schema first
// (search_path.hpp), then `t` in the schemas of the search path in order, `s.t` in the schema s (of the databases
// the search path names with it, else of the default database) or in the database s, `d.s.t` as written; names
// compare without regard to case. Where the search path cannot be told, a name is the one relation of the project
// it may be. A name that a common table expression in reach takes (one of a WITH clause around the table, defined
// before the expression that holds it) stays as it is, and so does any name no relation of the project answers
// to. `find_replace` maps the project's relation names to their replaced names (taken to stay as it is while in
// use); `search_path` is what read_search_path gave. Returns the names, as written, that two or more of the
// project's relations may be where the search path cannot be told: they stay as they are.
py::list name_relations_as_resolved(py::handle tree, py::handle find_replace, py::handle search_path,
                                    py::handle dialect, py::handle model);

// The databases and the schemas that hold the project's relations, folded to lower case.
struct RelationPlaces {
    std::unordered_set<std::string> databases, schemas;
};

// Those of `find_replace` (the project's relation names and their replaced names), read once for the mappings of a
// request; `search_path` is what read_search_path gave.
std::shared_ptr<const RelationPlaces> relation_places(py::handle find_replace, py::handle search_path);

}  // namespace zv::lineage
