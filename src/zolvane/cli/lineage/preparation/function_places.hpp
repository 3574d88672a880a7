// Where DuckDB finds a function written after names (`main.upper(s)`, `udf.twice(y)`, `system.main.concat(s)`),
// which it looks for before it reads the names as a column the function is called on (`s.upper()`). Its built-in
// functions are in the schemas main and pg_catalog of its database `system`, found through those schemas' names and
// through `system`; a macro or function a hook of the project makes is in the schema the hook names (main without
// one). A database's name alone before the function is that database, never a column, whatever it holds.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "zolvane/cli/lineage/rewrites/relation_references.hpp"

namespace zv::lineage {
namespace py = pybind11;

// The functions the project's hooks make and the schemas they make, folded to lower case: (frozenset of (schema,
// function), frozenset of schemas), read from the SQL of the manifest's hooks (on-run-start and on-run-end, as
// compiled where the manifest keeps that, and each node's pre- and post-hooks). A hook whose text names the schema
// with a template (`{{ target.schema }}.f`) tells nothing.
py::object read_hook_functions(py::handle proj);

enum class Holding {
    HOLDS,     // DuckDB finds the function there (or reads the names as a database, whatever it holds)
    MAY_HOLD,  // a schema that may hold more than the project shows (main, one of its relations' or hooks'),
               // and the function is none the project shows anywhere (neither DuckDB's nor a hook's)
    NONE,      // as far as the project shows, no function of that name is there
};

class FunctionPlaces {
public:
    // `find_replace`: the project's relation names and their replaced names; `told`: what read_search_path gave (its
    // hooks' functions), or None where nothing is told.
    FunctionPlaces(py::handle find_replace, py::handle told) : find_replace_(find_replace), told_(told) {}

    // Where DuckDB finds the function named `function` (folded) written after `names` (folded): a schema or a
    // database, or a database and its schema.
    Holding holds(const std::vector<std::string>& names, const std::string& function);

private:
    void take_places();
    bool made_in(const std::string& schema, const std::string& function) const;
    bool known(const std::string& function) const;  // built in, or made by a hook in a schema it names

    py::handle find_replace_, told_;
    std::shared_ptr<const RelationPlaces> relations_;
    // The hooks' functions (each its schema and name joined by a zero byte), their names and their schemas.
    std::unordered_set<std::string> hook_functions_, hook_function_names_, hook_schemas_;
};

}  // namespace zv::lineage
