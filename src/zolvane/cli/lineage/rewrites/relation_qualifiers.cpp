#include "zolvane/cli/lineage/rewrites/relation_qualifiers.hpp"

#include <Python.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

std::string folded(py::handle text) { return utf8_bytes(str_lower(text)); }

// The name that a query gives the relation `source` reads without an alias: its replaced name in lower case, or a
// file's name as DuckDB gives it; empty for any other source.
std::string unaliased_relation(py::handle source) {
    if (!is_a(source, T.table) || !get_arg(source, "db").is_none()) return {};
    py::object alias = get_arg(source, "alias");
    if (!alias.is_none() && PyUnicode_GET_LENGTH(py::str(alias.attr("name")).ptr()) > 0) return {};
    py::object name = get_arg(source, "this");
    if (!is_a(name, T.identifier)) return {};
    std::string relation = folded(name_of(name));
    if (reads_a_file(relation)) return file_binding_name(relation);
    return relation.find(kRelationMarker) == std::string::npos ? std::string() : relation;
}

// A part of a relation name (its text) as its replaced name holds it: in lower case, each dot a marker
// (`"dot.tbl"`).
std::string replaced_part(py::handle name) {
    std::string part = folded(name), marker = kRelationMarker;
    for (size_t dot = part.find('.'); dot != std::string::npos; dot = part.find('.', dot + marker.size()))
        part.replace(dot, 1, marker);
    return part;
}

// A column's qualifier as the end of a replaced relation name: its database, schema and table parts joined by the
// marker, as replaced_part writes each; without its table part when `field` (`n.s.a`: the relation n, its column s,
// s's field a). Empty when the column has no such parts, or a table part that is a replaced name already.
std::string qualifier_of(py::handle column, bool field) {
    py::object table = get_arg(column, "table");
    if (table.is_none()) return {};
    std::string qualifier;
    for (const char* part : {"catalog", "db", "table"}) {
        py::object identifier = get_arg(column, part);
        if (identifier.is_none() || (field && identifier.is(table))) continue;
        if (!qualifier.empty()) qualifier += kRelationMarker;
        qualifier += replaced_part(name_of(identifier));
    }
    std::string table_part = folded(name_of(table));
    return table_part.empty() || table_part.find(kRelationMarker) != std::string::npos ? std::string() : qualifier;
}

// Whether the qualifier names the relation: its last parts, or all of them, are the qualifier's.
bool names(const std::string& relation, const std::string& qualifier) {
    if (relation == qualifier) return true;
    std::string end = kRelationMarker + qualifier;
    return relation.size() >= end.size() && relation.compare(relation.size() - end.size(), end.size(), end) == 0;
}

// The relation of the scope's sources that `qualifier` names, read without alias: null when there is none, or more
// than one (the warehouse refuses the name then); `ambiguous` says which.
py::object relation_named(py::handle selected, const std::string& qualifier, bool& ambiguous) {
    py::object found;
    ambiguous = false;
    for (auto [name, selection] : py::reinterpret_borrow<py::dict>(selected)) {
        py::object node = py::reinterpret_borrow<py::tuple>(selection)[0];
        if (!names(unaliased_relation(node), qualifier)) continue;
        ambiguous = bool(found);
        found = node;
    }
    return ambiguous ? py::object() : found;
}

// Writes `column` as a column of the relation its qualifier names (or, for a `field`, a field of its column), from
// its scope outwards; that relation, or null.
py::object name_relation(py::handle column, const std::string& qualifier, bool field, py::object scope) {
    py::str written = name_of(get_arg(column, "table"));
    py::object db = get_arg(column, "db");
    for (; !scope.is_none(); scope = scope.attr("parent")) {
        py::dict selected = scope.attr("selected_sources");
        // A source of the name the column gives comes first.
        if (selected.contains(written) || (field && selected.contains(name_of(db)))) return {};
        bool ambiguous;
        py::object relation = relation_named(selected, qualifier, ambiguous);
        if (ambiguous) return {};
        if (relation) {
            column.attr("set")(field ? "db" : "table", get_arg(relation, "this").attr("copy")());
            if (!field) column.attr("set")("db", py::none());
            column.attr("set")("catalog", py::none());
            return relation;
        }
        if (truthy(scope.attr("is_cte"))) return {};
    }
    return {};
}

// A file whose columns are named by its own name is given that name as its alias: qualification would derive one
// from a quoted path that no longer names it (`'data/f.parquet'` as `data/f.parquet`).
void alias_named_files(const std::vector<py::object>& relations) {
    for (auto& relation : relations) {
        if (!get_arg(relation, "alias").is_none() || !reads_a_file(utf8_bytes(relation.attr("name")))) continue;
        py::object alias = import_from("sqlglot", "exp").attr("TableAlias");
        relation.attr("set")("alias", alias(py::arg("this") = get_arg(relation, "this").attr("copy")()));
    }
}

// Writes `column`, a name without qualifier, as the whole row of the relation of that name its query reads (DuckDB
// reads a relation's name as a value so), where every source of the query is a relation whose columns `schema`
// lists and none has a column of that name, which would come first.
void name_row(py::handle column, const std::string& name, py::handle scope, py::handle schema) {
    py::dict selected = scope.attr("selected_sources");
    if (selected.contains(name_of(get_arg(column, "this")))) return;  // qualification reads that source's row
    bool ambiguous;
    py::object relation = relation_named(selected, name, ambiguous);
    if (!relation) return;
    for (auto [source_name, selection] : selected) {
        py::object source = py::reinterpret_borrow<py::tuple>(selection)[1];
        if (!is_a(source, T.table)) return;
        py::list columns = schema.attr("column_names")(source);
        if (columns.empty()) return;
        for (py::handle c : columns)
            if (folded(c) == name) return;
    }
    py::object exp = import_from("sqlglot", "exp");
    py::object row = exp.attr("TableColumn")(py::arg("this") = get_arg(relation, "this").attr("copy")());
    // A projection keeps the name as written.
    py::object parent = column.attr("parent");
    if (parent.is(scope.attr("expression")) && is_a(parent, T.select))
        row = exp.attr("Alias")(py::arg("this") = row, py::arg("alias") = get_arg(column, "this").attr("copy")());
    column.attr("replace")(row);
}

struct Candidate {
    std::string qualifier;  // as qualifier_of gives it, or the name of a column without qualifier
    bool row;               // a column without qualifier: maybe a relation read as a value
    bool field;             // its qualifier without the table part, which is a column of the relation
};

// The walks stop at a column, but for a star's (`t.* REPLACE (t.y * 2 AS y)`).
bool holds_columns(const py::object& column) { return is_a(get_arg(column, "this"), T.star); }

}  // namespace

bool names_unaliased_relation(py::handle source, py::handle name) {
    std::string relation = unaliased_relation(source);
    return !relation.empty() && names(relation, replaced_part(name));
}

void name_relations_as_read(py::handle tree, py::handle schema) {
    // The scopes are built only for a tree where a column may name a relation read without alias.
    std::vector<std::string> relations;
    std::vector<py::object> columns;
    walk(tree, [&](const py::object& node) {
        if (is_a(node, T.column)) {
            columns.push_back(node);
            return holds_columns(node);
        }
        std::string relation = unaliased_relation(node);
        if (!relation.empty()) relations.push_back(std::move(relation));
        return true;
    });
    if (relations.empty()) return;
    std::unordered_map<PyObject*, Candidate> candidates;
    auto named = [&](const std::string& qualifier) {
        if (!qualifier.empty())
            for (auto& relation : relations)
                if (names(relation, qualifier)) return true;
        return false;
    };
    for (auto& column : columns) {
        Candidate candidate{qualifier_of(column, false), false, false};
        if (get_arg(column, "table").is_none() && is_a(get_arg(column, "this"), T.identifier))
            candidate = {folded(name_of(get_arg(column, "this"))), true, false};
        if (!named(candidate.qualifier) && !get_arg(column, "db").is_none())
            candidate = {qualifier_of(column, true), false, true};
        if (named(candidate.qualifier)) candidates.emplace(column.ptr(), std::move(candidate));
    }
    if (candidates.empty()) return;

    py::object root = import_from("sqlglot.optimizer.scope", "build_scope")(tree);
    if (root.is_none()) return;
    std::vector<py::object> scopes;
    std::unordered_set<PyObject*> scope_expressions;
    for (py::handle scope : root.attr("traverse")()) {
        scopes.push_back(py::reinterpret_borrow<py::object>(scope));
        scope_expressions.insert(py::object(scope.attr("expression")).ptr());
    }
    // Each column is named from the scope it stands in: its query's own parts, child scopes left out. The columns
    // are rewritten once the walk is over, as a whole row takes the column's place.
    std::vector<std::pair<py::object, py::object>> found;  // (column, its scope)
    for (auto& scope : scopes) {
        py::object expression = scope.attr("expression");
        walk(expression, [&](const py::object& node) {
            if (!node.is(expression) && scope_expressions.count(node.ptr())) return false;
            if (!is_a(node, T.column)) return true;
            if (candidates.count(node.ptr())) found.emplace_back(node, scope);
            return holds_columns(node);
        });
    }
    std::vector<py::object> named_relations;
    for (auto& [column, scope] : found) {
        const Candidate& candidate = candidates.at(column.ptr());
        if (candidate.row) name_row(column, candidate.qualifier, scope, schema);
        else if (py::object relation = name_relation(column, candidate.qualifier, candidate.field, scope))
            named_relations.push_back(relation);
    }
    alias_named_files(named_relations);
}

}  // namespace zv::lineage
