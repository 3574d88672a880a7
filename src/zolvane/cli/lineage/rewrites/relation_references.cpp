#include "zolvane/cli/lineage/rewrites/relation_references.hpp"

#include <Python.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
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

// The project's relations by their three parts, and the database a name without one is resolved in.
struct ProjectRelations {
    std::unordered_map<std::string, py::object> replaced;  // key_of(parts) -> replaced name
    std::string default_database;

    ProjectRelations(py::handle find_replace, py::handle node_lookup_inv) {
        std::unordered_map<std::string, size_t> built_in;  // database -> models, seeds and snapshots built there
        size_t most = 0;
        for (auto [relation, name] : py::reinterpret_borrow<py::dict>(find_replace)) {
            std::vector<std::string> parts = relation_parts(folded(relation));
            if (parts.size() != 3) continue;
            replaced.emplace(key_of(parts[0], parts[1], parts[2]), py::reinterpret_borrow<py::object>(name));
            py::object node_id = node_lookup_inv.attr("get")(relation);
            if (!PyUnicode_Check(node_id.ptr()) || utf8_bytes(node_id).starts_with("source.")) continue;
            // dbt builds a node in the target's database unless it is configured into another.
            size_t count = ++built_in[parts[0]];
            if (count > most) {
                most = count;
                default_database = parts[0];
            }
        }
    }

    // The replaced name of the one relation `parts` (folded, one to three) resolve to; null for none.
    py::object resolve(const std::vector<std::string>& parts) const {
        std::vector<std::string> keys;
        if (parts.size() == 3) {
            keys.push_back(key_of(parts[0], parts[1], parts[2]));
        } else if (!default_database.empty() && parts.size() == 2) {
            keys.push_back(key_of(default_database, parts[0], parts[1]));  // a schema of the default database
            keys.push_back(key_of(parts[0], "main", parts[1]));            // a database's default schema
        } else if (!default_database.empty() && parts.size() == 1) {
            keys.push_back(key_of(default_database, "main", parts[0]));
        }
        py::object found;
        for (const std::string& key : keys) {
            auto it = replaced.find(key);
            if (it == replaced.end()) continue;
            if (found) return py::object();  // DuckDB refuses a name that could be either
            found = it->second;
        }
        return found;
    }
};

// The relations of the mappings last asked for: one lineage request hands the same two to every model. The held
// references keep the mappings (and so their identities) alive.
const ProjectRelations& project_relations(py::handle find_replace, py::handle node_lookup_inv) {
    struct Cached {
        py::object find_replace, node_lookup_inv;
        Py_ssize_t sizes[2];
        std::unique_ptr<ProjectRelations> relations;
    };
    // Never destroyed: its Python references must not be released after the interpreter has finalised.
    static auto* cached = new Cached();
    Py_ssize_t sizes[2] = {py::len(find_replace), py::len(node_lookup_inv)};
    if (!cached->relations || !cached->find_replace.is(find_replace) ||
        !cached->node_lookup_inv.is(node_lookup_inv) || sizes[0] != cached->sizes[0] || sizes[1] != cached->sizes[1]) {
        cached->relations = std::make_unique<ProjectRelations>(find_replace, node_lookup_inv);
        cached->find_replace = py::reinterpret_borrow<py::object>(find_replace);
        cached->node_lookup_inv = py::reinterpret_borrow<py::object>(node_lookup_inv);
        cached->sizes[0] = sizes[0];
        cached->sizes[1] = sizes[1];
    }
    return *cached->relations;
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

}  // namespace

void name_relations_as_resolved(py::handle tree, py::handle find_replace, py::handle node_lookup_inv,
                                py::handle dialect) {
    if (!dialect.equal(py::str("duckdb"))) return;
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
    if (tables.empty()) return;
    const ProjectRelations* relations = nullptr;
    py::object to_identifier;
    for (auto& [table, parts] : tables) {
        // A common table expression of that name in reach comes first.
        if (parts.size() == 1 && cte_names.count(parts[0]) && cte_in_reach(table, parts[0])) continue;
        if (!relations) {
            relations = &project_relations(find_replace, node_lookup_inv);
            to_identifier = import_from("sqlglot.expressions", "to_identifier");
        }
        py::object name = relations->resolve(parts);
        if (!name) continue;
        table.attr("set")("this", to_identifier(name));
        table.attr("set")("db", py::none());
        table.attr("set")("catalog", py::none());
    }
}

}  // namespace zv::lineage
