// Where DuckDB looks for a relation named without its database or schema (`t`, `s.t`). CREATE TABLE AS binds the
// names of its query along the connection's search path, which dbt-duckdb sets from the profile's `settings`
// (`search_path: 'mart,main'`, or DuckDB's `schema`; never from the output's own `schema`), ending with the schema
// main of the default database: the database of the profile's file, which dbt builds every node in that configures
// no other, unless the search path's first entry names another. A view binds its names each time it is read, in its
// own database and schema first, then along the search path of the connection that reads it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// What a project tells of where DuckDB looks for its models' names: (search path, views, the functions its hooks
// make). The search path is (the profile's database, its search_path setting or None), or None when it cannot be
// told: the nodes dbt builds where no database is configured disagree and the profile does not say, or the profile
// cannot be read, holds a template there, or its outputs for that database set search paths that differ. The views
// are the relation names (of `node_lookup`) of the models materialized as views; the functions are
// read_hook_functions'. `records` are the manifest's (node id, node) pairs of the project's relations.
py::object read_search_path(py::handle proj, const std::vector<std::pair<py::object, py::object>>& records,
                            py::handle node_lookup);

// The search path `polyparse` prepares its models with, on its thread while one lives (`process_sql_item`, whose
// arguments hold no project, takes it); None where none lives. The caller keeps `search_path` alive meanwhile.
class SearchPathInUse {
public:
    explicit SearchPathInUse(py::handle search_path);
    ~SearchPathInUse();
    SearchPathInUse(const SearchPathInUse&) = delete;
    SearchPathInUse& operator=(const SearchPathInUse&) = delete;
    static py::object current();

private:
    PyObject* before_;
};

// A (database, schema) place a name is looked for in, folded to lower case.
using SearchEntry = std::pair<std::string, std::string>;

// Where a name is looked for, in order: for `s.t`, the places that read s as a schema, and those that read it as a
// database; for `t`, all of them in `as_schema`.
struct Places {
    std::vector<SearchEntry> as_schema, as_database;
};

// Where a view (its own database and schema) looks first, before any search path: its own schema for `t`, and for
// `s.t` the schema s of its database, or its own schema when s names its database (a view reads such a name as the
// name alone). `parts` are one or two.
Places view_places(const std::vector<std::string>& parts, const SearchEntry& view);

// A search path read so, as DuckDB takes it: its (database, schema) entries in lookup order, folded to lower case.
struct SearchPath {
    std::vector<SearchEntry> entries;  // the setting's, then the default database's schema main, each once
    std::vector<SearchEntry> named;    // those of the setting, where DuckDB keeps their database
    std::string default_database;

    // `told` is the search path read_search_path gave (not None); a name of the setting alone is a database when
    // it is one of `databases`, else a schema of the profile's database.
    SearchPath(py::handle told, const std::unordered_set<std::string>& databases);

    // Where a name of these parts (folded; one or two) is looked for by the query of a table (`view` null) or of
    // the view `view`.
    Places places(const std::vector<std::string>& parts, const SearchEntry* view) const;

    // Two search paths that look for every name in the same places.
    bool operator==(const SearchPath&) const = default;
};

}  // namespace zv::lineage
