#include "zolvane/cli/lineage/rewrites/relation_references.hpp"

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/search_path.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

std::string folded(py::handle text) { return utf8_bytes(str_lower(text)); }

// The parts of a relation name as dbt renders it for DuckDB (`"db"."main"."t"`, or parts without quotes), folded.
std::vector<std::string> relation_parts(const std::string& name) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (quoted && c == '"' && i + 1 < name.size() && name[i + 1] == '"') {
            parts.back() += c;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '.' && !quoted) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::string key_of(const std::string& database, const std::string& schema, const std::string& table) {
    std::string key = database;
    key.append(1, '\0').append(schema).append(1, '\0').append(table);
    return key;
}

// The project's relations by their three parts, and where DuckDB looks for a name of fewer parts.
struct ProjectRelations {
    std::unordered_map<std::string, py::object> replaced;  // key_of(parts) -> replaced name
    std::vector<std::vector<std::string>> parts;            // the parts of each relation
    std::unordered_set<std::string> views;                  // key_of(parts) of the views
    std::optional<SearchPath> search_path;                  // the connection's; none when it cannot be told
    RelationPlaces places;

    // `search_path_read` is what read_search_path gave, or None outside `polyparse` (nothing is told).
    ProjectRelations(py::handle find_replace, py::handle search_path_read) {
        for (auto [relation, name] : py::reinterpret_borrow<py::dict>(find_replace)) {
            std::vector<std::string> split = relation_parts(folded(relation));
            if (split.size() != 3) continue;
            // Names that differ only in their quotes or case are one relation.
            auto [at, added] =
                replaced.emplace(key_of(split[0], split[1], split[2]), py::reinterpret_borrow<py::object>(name));
            if (!added) continue;
            places.databases.insert(split[0]);
            places.schemas.insert(split[1]);
            parts.push_back(std::move(split));
        }
        if (search_path_read.is_none()) return;
        py::tuple read = py::reinterpret_borrow<py::tuple>(search_path_read);
        for (py::handle view : read[1]) {
            std::vector<std::string> split = relation_parts(folded(view));
            if (split.size() == 3) views.insert(key_of(split[0], split[1], split[2]));
        }
        if (!read[0].is_none()) search_path.emplace(read[0], places.databases);
    }

    // The database and schema of the model `relation` (its name as dbt renders it) when it is a view: the place
    // DuckDB looks for its names first.
    std::optional<SearchEntry> own_place(py::handle relation) const {
        std::vector<std::string> split = relation_parts(folded(relation));
        if (split.size() != 3 || !views.count(key_of(split[0], split[1], split[2]))) return std::nullopt;
        return SearchEntry{split[0], split[1]};
    }

    // The replaced name of the relation of the first of `places` that holds one named `table`; null for none.
    py::object first_of(const std::vector<SearchEntry>& places, const std::string& table) const {
        for (auto& [database, schema] : places) {
            auto it = replaced.find(key_of(database, schema, table));
            if (it != replaced.end()) return it->second;
        }
        return py::object();
    }

    // The replaced name of the one relation that `name` (its parts, folded, one to three) resolves to in the query
    // of a table (`view` null) or of the view `view`; null for none. Where the connection's search path is not
    // known, a name that none of the places known holds is the one relation of the project it may be; `undecided`
    // tells a name that two or more may be.
    py::object resolve(const std::vector<std::string>& name, const SearchEntry* view, bool& undecided) const {
        undecided = false;
        if (name.size() == 3) return first_of({{name[0], name[1]}}, name[2]);
        Places places = search_path ? search_path->places(name, view) : view ? view_places(name, *view) : Places{};
        py::object in_schema = first_of(places.as_schema, name.back());
        py::object in_database = first_of(places.as_database, name.back());
        if (in_schema && in_database) return py::object();  // DuckDB refuses a name that could be either
        if (in_schema || in_database || search_path) return in_schema ? in_schema : in_database;
        py::object candidate;
        for (auto& relation : parts) {
            if (relation[2] != name.back() || (name.size() == 2 && relation[0] != name[0] && relation[1] != name[0]))
                continue;
            if (candidate) {
                undecided = true;
                return py::object();
            }
            candidate = replaced.at(key_of(relation[0], relation[1], relation[2]));
        }
        return candidate;
    }
};

// The relations of the mappings last asked for: one lineage request hands the same ones to every model. The held
// references keep the mappings (and so their identities) alive; a caller on another thread may replace them while
// one holds the result.
std::shared_ptr<const ProjectRelations> project_relations(py::handle find_replace, py::handle search_path) {
    struct Cached {
        py::object find_replace, search_path;
        Py_ssize_t size = 0;
        std::shared_ptr<const ProjectRelations> relations;
    };
    // Never destroyed: its Python references must not be released after the interpreter has finalised.
    static auto* cached = new Cached();
    Py_ssize_t size = static_cast<Py_ssize_t>(py::len(find_replace));
    if (!cached->relations || !cached->find_replace.is(find_replace) || !cached->search_path.is(search_path) ||
        size != cached->size) {
        cached->relations = std::make_shared<const ProjectRelations>(find_replace, search_path);
        cached->find_replace = py::reinterpret_borrow<py::object>(find_replace);
        cached->search_path = py::reinterpret_borrow<py::object>(search_path);
        cached->size = size;
    }
    return cached->relations;
}

// A table's name parts, folded; empty for a table that is no plain name (a function, a replaced name already).
std::vector<std::string> written_parts(py::handle table) {
    std::vector<std::string> parts;
    for (const char* part : {"catalog", "db", "this"}) {
        py::object identifier = get_arg(table, part);
        if (identifier.is_none()) continue;
        if (!is_a(identifier, T.identifier)) return {};
        parts.push_back(folded(name_of(identifier)));
    }
    if (parts.empty() || parts.back().find(kRelationMarker) != std::string::npos) return {};
    return parts;
}

// Whether `path` (a table, then the nodes above it up to a WITH clause's common table expression) passes through
// the later branch of that expression's set operation, which a WITH RECURSIVE clause runs on the rows before; its
// first branch reads what the name names outside the expression.
bool in_recursive_step(const std::vector<py::object>& path) {
    size_t n = path.size();
    if (n < 3) return false;
    py::object body = get_arg(path[n - 1], "this");
    return body.is(path[n - 2]) && is_a(body, T.set_operation) && get_arg(body, "expression").is(path[n - 3]);
}

// Whether a common table expression named `name` (folded) is in reach of `table`, as DuckDB resolves a name by
// scope: one of the WITH clause of a query the table stands in, or of a query around that, where the table stands
// in the query's body or in the body of a later expression of the clause (in a WITH RECURSIVE clause, the
// expression's own name too, from the later branch of its set operation). Otherwise the name is a relation's.
bool cte_in_reach(const py::object& table, const std::string& name) {
    std::vector<py::object> path{table};
    for (py::object node = table.attr("parent"); !node.is_none(); node = node.attr("parent")) {
        if (is_a(node, T.with_)) {
            // The climb comes from one of its expressions: those before it are in reach, the others are not.
            bool recursive = truthy(get_arg(node, "recursive"));
            for (py::handle cte : list_arg(node, "expressions")) {
                bool own = cte.is(path.back());
                if (folded(cte.attr("alias")) == name && (!own || (recursive && in_recursive_step(path)))) return true;
                if (own) break;
            }
        } else {
            py::object with = get_arg(node, "with_");
            if (!with.is_none() && !with.is(path.back()))
                for (py::handle cte : list_arg(with, "expressions"))
                    if (folded(cte.attr("alias")) == name) return true;
        }
        path.push_back(node);
    }
    return false;
}

// A table's name as the SQL writes it (`main.t`).
py::str written_name(const py::object& table) {
    py::list parts;
    for (const char* part : {"catalog", "db", "this"}) {
        py::object identifier = get_arg(table, part);
        if (!identifier.is_none()) parts.append(name_of(identifier));
    }
    return py::str(".").attr("join")(parts);
}

}  // namespace

std::shared_ptr<const RelationPlaces> relation_places(py::handle find_replace, py::handle search_path) {
    std::shared_ptr<const ProjectRelations> relations = project_relations(find_replace, search_path);
    return {relations, &relations->places};
}

py::list name_relations_as_resolved(py::handle tree, py::handle find_replace, py::handle search_path,
                                    py::handle dialect, py::handle model) {
    py::list undecided_names;
    if (!dialect.equal(py::str("duckdb"))) return undecided_names;
    std::vector<std::pair<py::object, std::vector<std::string>>> tables;
    std::unordered_set<std::string> cte_names;
    walk(tree, [&](const py::object& node) {
        if (is_a(node, T.column)) return false;
        if (is_a(node, T.cte)) cte_names.insert(folded(node.attr("alias")));
        if (is_a(node, T.table)) {
            std::vector<std::string> parts = written_parts(node);
            if (!parts.empty()) tables.emplace_back(node, std::move(parts));
        }
        return true;
    });
    if (tables.empty()) return undecided_names;
    std::shared_ptr<const ProjectRelations> relations;
    std::optional<SearchEntry> view;
    py::object to_identifier;
    for (auto& [table, parts] : tables) {
        // A common table expression of that name in reach comes first.
        if (parts.size() == 1 && cte_names.count(parts[0]) && cte_in_reach(table, parts[0])) continue;
        if (!relations) {
            relations = project_relations(find_replace, search_path);
            view = relations->own_place(model);
            to_identifier = import_from("sqlglot.expressions", "to_identifier");
        }
        bool undecided;
        py::object name = relations->resolve(parts, view ? &*view : nullptr, undecided);
        if (undecided) undecided_names.append(written_name(table));
        if (!name) continue;
        table.attr("set")("this", to_identifier(name));
        table.attr("set")("db", py::none());
        table.attr("set")("catalog", py::none());
    }
    return undecided_names;
}

}  // namespace zv::lineage
