#include "zolvane/cli/lineage/qualification/unlisted_sources.hpp"

#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;
using namespace pybind11::literals;

namespace {

// Whether `table`, a Table that names a relation, reads one that `schema` does not list; a common table expression
// (among `ctes`, by name) is none.
template <class Names>
bool unlisted_relation(py::handle table, const Names& ctes, py::handle schema) {
    if (!truthy(table.attr("db")) && ctes.contains(table.attr("name"))) return false;
    return !truthy(schema.attr("column_names")(table));
}

// The names of the sources of a scope whose columns `resolver` does not know.
py::list unknown_sources(py::handle scope, py::handle resolver) {
    py::list unknown;
    py::str star("*");
    for (auto name : scope.attr("selected_sources")) {
        py::object columns = resolver.attr("get_source_columns")(name);
        if (!truthy(columns) || columns.contains(star)) unknown.append(name);
    }
    return unknown;
}

// The columns of the sources of a model's queries as qualification will know them. It qualifies a query's
// sources before the query and expands their stars then, so a star over sources whose columns are known gives
// theirs; before qualification the Resolver sees the star alone. Each query is `note`d after its sources, in the
// order traverse_scope gives them. Where what a star gives is not plain (a struct's star, RENAME, a pattern,
// renamed or turned sources, a name repeated), its columns are taken as not known, as the Resolver takes them.
class ColumnsOnceExpanded {
public:
    explicit ColumnsOnceExpanded(py::handle schema)
        : schema_(schema),
          resolver_class_(import_from("sqlglot.optimizer.resolver", "Resolver")),
          scope_class_(import_from("sqlglot.optimizer.scope", "Scope")) {}

    py::object resolver(py::handle scope) const { return resolver_class_(scope, schema_); }

    void note(py::handle scope) {
        py::object query = scope.attr("expression");
        if (is_a(query, T.set_operation)) return note_set_operation(scope, query);
        if (!is_a(query, T.select)) return;
        py::list selects = query.attr("expressions");
        bool starred = false;
        for (auto p : selects) starred = starred || truthy(p.attr("is_star"));
        if (!starred) return;
        py::object resolver = this->resolver(scope);
        py::list names;
        for (auto p : selects) {
            py::object star;
            py::list tables;
            if (is_a(p, T.star)) {
                star = py::reinterpret_borrow<py::object>(p);
                for (auto name : scope.attr("selected_sources")) tables.append(name);
            } else if (is_star(p)) {
                star = get_arg(p, "this");
                tables.append(p.attr("table"));
            } else if (truthy(p.attr("is_star"))) {
                return unknown(scope);
            } else {
                if (truthy(p.attr("alias_or_name"))) names.append(p.attr("output_name"));
                continue;
            }
            if (!get_arg(star, "rename").is_none() || !get_arg(star, "ilike").is_none()) return unknown(scope);
            py::set excluded = excluded_names(star);
            for (auto table : tables) {
                py::object columns = this->columns(scope, resolver, table);
                if (columns.is_none() || py::len(py::set(columns)) != py::len(columns)) return unknown(scope);
                for (auto c : columns)
                    if (!excluded.contains(c)) names.append(c);
            }
        }
        expanded_[key(scope)] = names;
    }

    // The columns of the source `name` of `scope`, or None when qualification will not know them.
    py::object columns(py::handle scope, py::handle resolver, py::handle name) const {
        py::object selected = scope.attr("selected_sources").attr("get")(name);
        if (selected.is_none()) return py::none();
        py::object node = py::tuple(selected)[0], source = py::tuple(selected)[1];
        if (py::isinstance(node, scope_class_)) node = node.attr("expression");
        if (truthy(node.attr("alias_column_names")) || truthy(get_arg(node, "pivots"))) return py::none();
        if (py::isinstance(source, scope_class_))
            if (py::object known = noted(source)) return known;
        py::object columns = resolver.attr("get_source_columns")(name);
        if (!truthy(columns) || columns.contains(py::str("*"))) return py::none();
        return py::list(columns);
    }

    // The sources of `scope` whose columns qualification will not know, and the columns of the others.
    struct Sources {
        py::list unknown;
        py::set known_columns;
    };
    Sources sources(py::handle scope, py::handle resolver) const {
        Sources found;
        for (auto name : scope.attr("selected_sources")) {
            py::object columns = this->columns(scope, resolver, name);
            if (columns.is_none()) found.unknown.append(name);
            else
                for (auto c : columns) found.known_columns.add(c);
        }
        return found;
    }

private:
    // A set operation has its first branch's columns (noted before it): a star in that branch is expanded there.
    // BY NAME adds the names a later branch has and the first lacks, which qualification does not look for: its
    // columns are known where every branch gives the first one's names.
    void note_set_operation(py::handle scope, py::handle query) {
        py::list branches(scope.attr("set_operation_scopes"));
        if (branches.empty()) return;
        py::object first = noted(branches[0]);
        if (!first) return;  // no star there: the Resolver knows its columns
        if (truthy(get_arg(query, "by_name")) && !first.is_none()) {
            py::set names(first);
            for (size_t i = 1; i < branches.size(); ++i) {
                py::object given = noted(branches[i]);
                if (!given) given = branches[i].attr("expression").attr("named_selects");
                if (given.is_none() || py::len(given) != py::len(first) || !names.equal(py::set(given)))
                    return unknown(scope);
            }
        }
        expanded_[key(scope)] = first;
    }

    // The columns noted for a scope (None when they are not known), or null when none were.
    py::object noted(py::handle scope) const {
        PyObject* found = PyDict_GetItemWithError(expanded_.ptr(), key(scope).ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return found ? py::reinterpret_borrow<py::object>(found) : py::object();
    }

    static py::int_ key(py::handle scope) { return py::int_(reinterpret_cast<uintptr_t>(scope.ptr())); }
    void unknown(py::handle scope) { expanded_[key(scope)] = py::none(); }

    py::handle schema_;
    py::object resolver_class_, scope_class_;
    py::dict expanded_;  // a query with a star (by its scope) -> its columns, or None
};

// A relation's name as the project writes it (its replaced name read back), for messages: a file's as its call or
// path, without the quotes of a name.
py::str relation_text(py::handle table, py::handle dialect) {
    py::str name = table.attr("name");
    py::str relation = reads_a_file(utf8_bytes(name))
                           ? name
                           : import_from("sqlglot.expressions", "table_name")(table, py::arg("dialect") = dialect);
    return relation.attr("replace")(kRelationMarker, ".");
}

// The source `name` of a scope as the SQL names it, for messages: a relation by its name, a table function by its
// call, a query by its alias.
py::str source_text(py::handle scope, py::handle name, py::handle dialect) {
    py::object source = scope.attr("sources").attr("get")(name);
    if (source.is_none() || !is_a(source, T.table)) return py::reinterpret_borrow<py::str>(name);
    py::object this_ = get_arg(source, "this");
    return is_a(this_, T.identifier) ? relation_text(source, dialect) : py::str(this_.attr("sql")("dialect"_a = dialect));
}

// The identifier that qualifies the columns of the source `name` of a scope whose sources qualification has named.
py::object qualifier_of(py::handle scope, py::handle name) {
    py::object node = py::tuple(scope.attr("selected_sources")[name])[0];
    py::object alias = get_arg(node, "alias");
    if (!alias.is_none() && is_a(get_arg(alias, "this"), T.identifier)) return get_arg(alias, "this").attr("copy")();
    return import_from("sqlglot.expressions", "to_identifier")(name, py::arg("quoted") = true);
}

// The columns of a query's projections and clauses, without a table, that name one of its outputs (for a
// projection, one of those before it), in the order qualification expands such references.
std::vector<py::object> output_references(py::handle query, py::handle walk_in_scope, bool in_joins) {
    std::vector<py::object> found;
    py::set names;
    auto references = [&](py::handle clause) {
        if (clause.is_none()) return;
        for (auto node : walk_in_scope(clause))
            if (is_a(node, T.column) && !truthy(node.attr("table")) && names.contains(node.attr("name")))
                found.push_back(py::reinterpret_borrow<py::object>(node));
    };
    for (auto projection : query.attr("selects")) {
        references(projection);
        if (!is_a(projection, T.alias)) continue;
        // `m AS m` names the column it reads: a reference to it means that column either way.
        py::object read = get_arg(projection, "this");
        py::str alias = projection.attr("alias");
        if (!is_a(read, T.column) || !alias.equal(read.attr("name"))) names.add(alias);
    }
    for (const char* clause : {"where", "group", "having", "qualify"}) references(get_arg(query, clause));
    if (in_joins)
        for (auto join : list_arg(query, "joins")) references(join);
    return found;
}

}  // namespace

bool reads_unlisted_source(py::handle tree, py::handle schema) {
    // One walk finds the common table expressions and the tables.
    py::set ctes;
    std::vector<py::object> tables;
    walk(tree, [&](const py::object& node) {
        if (is_a(node, T.cte)) ctes.add(node.attr("alias"));
        else if (is_a(node, T.table)) tables.push_back(node);
        return true;
    });
    for (auto& table : tables)
        if (!is_a(table.attr("this"), T.identifier) || unlisted_relation(table, ctes, schema)) return true;
    return false;
}

std::vector<UnplacedColumn> place_columns_of_unknown_sources(py::dict g, py::object& tree, py::handle schema,
                                                              py::handle dialect) {
    std::vector<UnplacedColumn> unplaced;
    // Qualification's first steps, which it repeats to the same effect: the sources get the names it gives them.
    py::object normalize = import_from("sqlglot.optimizer.normalize_identifiers", "normalize_identifiers");
    tree = normalize(tree, py::arg("dialect") = dialect);
    tree = import_from("sqlglot.optimizer.qualify_tables", "qualify_tables")(tree, py::arg("dialect") = dialect);
    py::object walk_in_scope = import_from("sqlglot.optimizer.scope", "walk_in_scope");
    ColumnsOnceExpanded expanded(schema);
    py::list scopes(global(g, "traverse_scope")(tree));  // kept: `expanded` knows the scopes by address
    bool noted = false;  // the queries are noted once a column is to be placed
    for (auto scope : scopes) {
        py::object query = scope.attr("expression");
        if (!is_a(query, T.select)) continue;
        py::object resolver = expanded.resolver(scope);
        if (!truthy(resolver.attr("has_unknown_sources"))) continue;
        bool correlated = truthy(scope.attr("can_be_correlated"));
        std::vector<py::object> references = output_references(
            query, walk_in_scope, truthy(resolver.attr("dialect").attr("SUPPORTS_ALIAS_REFS_IN_JOIN_CONDITIONS")));
        std::vector<py::object> columns = references;
        if (correlated)
            for (auto column : scope.attr("unqualified_columns"))
                columns.push_back(py::reinterpret_borrow<py::object>(column));
        if (columns.empty()) continue;

        if (!noted)
            for (auto each : scopes) expanded.note(each);
        noted = true;
        ColumnsOnceExpanded::Sources sources = expanded.sources(scope, resolver);
        if (sources.unknown.empty()) continue;
        py::list names;
        for (auto name : sources.unknown) names.append(source_text(scope, name, dialect));
        std::vector<ColumnsOnceExpanded::Sources> outer;
        if (correlated)
            for (auto enclosing : resolver.attr("outer_resolvers")())
                outer.push_back(expanded.sources(enclosing.attr("scope"), enclosing));
        py::set seen;
        for (size_t i = 0; i < columns.size(); ++i) {
            py::object column = columns[i];
            py::int_ id(reinterpret_cast<uintptr_t>(column.ptr()));
            if (seen.contains(id)) continue;
            seen.add(id);
            // A source lists it: qualification places it.
            if (!resolver.attr("get_table")(column).is_none() || sources.known_columns.contains(column.attr("name")))
                continue;
            bool alone = i >= references.size() && sources.unknown.size() == 1;
            for (auto& enclosing : outer)
                alone = alone && enclosing.unknown.empty() && !enclosing.known_columns.contains(column.attr("name"));
            column.attr("set")("table", qualifier_of(scope, sources.unknown[0]));
            if (!alone) unplaced.push_back({column, py::str(", ").attr("join")(names), correlated});
        }
    }
    return unplaced;
}

void unplace(const std::vector<UnplacedColumn>& columns) {
    for (auto& unplaced : columns) unplaced.column.attr("set")("table", py::none());
}

void attribute_to_unlisted_source(py::dict g, py::handle tree, py::handle schema) {
    py::object select = global(g, "exp").attr("Select");
    py::object to_identifier = global(g, "exp").attr("to_identifier");
    py::object resolver_class = import_from("sqlglot.optimizer.resolver", "Resolver");
    for (auto scope : global(g, "traverse_scope")(tree)) {
        if (!py::isinstance(scope.attr("expression"), select)) continue;
        py::list unqualified(scope.attr("unqualified_columns"));
        if (unqualified.empty()) continue;
        py::list unknown = unknown_sources(scope, resolver_class(scope, schema));
        if (unknown.size() != 1) continue;
        for (auto column : unqualified) column.attr("set")("table", to_identifier(unknown[0]));
    }
}

StandingStars standing_stars(py::dict g, py::handle tree, py::handle schema, py::handle dialect) {
    StandingStars found;
    // sqlglot gives no scope to a common table expression that is a PIVOT statement left as written (its data names
    // its columns): a star over it is no star over a relation.
    py::set turned;
    for (auto& cte : find_all(tree, T.cte))
        if (is_a(get_arg(cte, "this"), T.pivot)) turned.add(cte.attr("alias"));
    for (auto scope : global(g, "traverse_scope")(tree)) {
        py::object query = scope.attr("expression");
        if (!is_a(query, T.select)) continue;
        bool star = false;
        for (auto projection : query.attr("expressions"))
            star = star || is_a(projection, T.star) || is_a(projection.attr("this"), T.star);
        if (!star) continue;
        found.any = true;
        py::dict ctes = scope.attr("cte_sources");
        for (auto source : py::dict(scope.attr("sources")).attr("values")()) {
            if (!is_a(source, T.table)) continue;
            if (!is_a(source.attr("this"), T.identifier)) continue;  // a table function
            if (!truthy(source.attr("db")) && turned.contains(source.attr("name"))) continue;
            // A common table expression under a PIVOT or UNPIVOT stands as a table. A file's star gives the
            // columns read through it, as a table function's does.
            if (unlisted_relation(source, ctes, schema) && !reads_a_file(utf8_bytes(source.attr("name")))) {
                found.unlisted = relation_text(source, dialect);
                return found;
            }
        }
    }
    return found;
}

}  // namespace zv::lineage
