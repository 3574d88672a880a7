// Where DuckDB looks for a relation named without its database or schema (`t`, `s.t`): along the connection's
// search path, which dbt-duckdb sets from the profile (`settings: {search_path: 'mart,main'}`, or `schema`), ending
// with the schema main of the default database: the database of the profile's file, which dbt builds every node in
// that configures no other, unless the search path's first entry names another.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// What a project tells of its DuckDB connection: (the profile's database, its search_path setting or None), or
// None when that cannot be told: the nodes dbt builds where no database is configured disagree and the profile
// does not say, or the profile cannot be read, holds a template there, or sets different search paths for that
// database. `records` are the manifest's (node id, node) pairs of the project's relations.
py::object read_search_path(py::handle proj, const std::vector<std::pair<py::object, py::object>>& records);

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

// A search path read so, as DuckDB takes it: its (database, schema) entries in lookup order, folded to lower case.
struct SearchPath {
    using Entry = std::pair<std::string, std::string>;
    std::vector<Entry> entries;  // the setting's, then the default database's schema main
    std::string default_database;

    // `read` is what read_search_path gave (not None); a name of the setting alone is a database when it is one of
    // `databases`, else a schema of the profile's database.
    SearchPath(py::handle read, const std::unordered_set<std::string>& databases);

    // Where a name of these parts (folded; one or two) is looked for, in order: (database, schema) pairs, those
    // that read its first part as a schema, then those that read it as a database (`s.t`).
    std::pair<std::vector<Entry>, std::vector<Entry>> places(const std::vector<std::string>& parts) const;
};

}  // namespace zv::lineage
