#include "zolvane/cli/lineage/rewrites/column_list_sources.hpp"

#include <Python.h>

#include <string>
#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/qualification/probe_qualification.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/sql/warehouse_names.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The column list of a node's alias; empty when it has none.
py::list listed_identifiers(py::handle node) {
    py::object alias = get_arg(node, "alias");
    return alias.is_none() || !is_a(alias, T.expression) ? py::list() : list_arg(alias, "columns");
}

// Whether `node` stands under `ancestor`.
bool under(py::handle node, py::handle ancestor) {
    for (py::object up = node.attr("parent"); !up.is_none(); up = up.attr("parent"))
        if (up.is(ancestor)) return true;
    return false;
}

// The common table expression `table` names, from the nearest WITH out; null for none, or for its own body's
// reference to it (a recursive step).
py::object cte_named(py::handle table) {
    if (!get_arg(table, "db").is_none()) return {};
    py::str name = table.attr("name");
    for (py::object up = table.attr("parent"); !up.is_none(); up = up.attr("parent")) {
        py::object with = get_arg(up, "with_");
        if (with.is_none()) continue;
        for (py::handle cte : list_arg(with, "expressions"))
            if (py::str(cte.attr("alias")).equal(name)) {
                if (under(table, cte)) return {};
                return py::reinterpret_borrow<py::object>(cte);
            }
    }
    return {};
}

// The mark, in the `meta` of a query whose columns a probe tells.
const char* const kProbed = "zolvane_column_list_probe";

// The names of a query's columns as it writes them, or None when it does not name them all (an unnamed column, a
// union by name) or has a star (`starred`).
py::object query_columns(py::handle query, bool& starred) {
    starred = false;
    if (is_a(query, T.set_operation) && truthy(get_arg(query, "by_name"))) return py::none();
    py::list names;
    for (py::handle p : query.attr("selects")) {
        py::str name = p.attr("alias_or_name");
        starred = starred || is_star(p);
        if (!is_star(p) && PyUnicode_GET_LENGTH(name.ptr()) == 0) return py::none();
        names.append(name);
    }
    if (starred) return py::none();
    return names;
}

// The query that names the columns of `query`: its first branch, through parentheses.
py::object naming_query(py::handle query) {
    py::object q = py::reinterpret_borrow<py::object>(query);
    while (is_a(q, T.set_operation) || is_a(q, T.subquery) || is_a(q, T.paren)) q = get_arg(q, "this");
    return q;
}

// Whether a Table holds nothing but its name and alias.
bool plain_table(py::handle table) {
    if (!is_a(get_arg(table, "this"), T.identifier)) return false;  // a table function
    for (auto [key, value] : py::dict(args_of(table))) {
        std::string arg = key.cast<std::string>();
        if (arg != "this" && arg != "alias" && arg != "db" && arg != "catalog" && truthy(value)) return false;
    }
    return true;
}

class ColumnLists {
public:
    ColumnLists(py::dict g, py::handle tree, py::handle schema, py::handle dialect)
        : g_(g), exp_(global(g, "exp")), tree_(tree), schema_(schema), dialect_(dialect) {}

    void write(py::handle source) {
        py::list turns = list_arg(source, "pivots");
        if (!turns.empty()) return turned(source, turns[turns.size() - 1]);
        py::list listed = listed_identifiers(source);
        if (listed.empty()) return;
        if (is_a(source, T.table) && plain_table(source)) relation(source, listed);
        else if (is_a(source, T.subquery)) derived(source, listed);
    }

private:
    // The names of a query's columns, its stars expanded by qualification of a copy of the tree; None when they are
    // not known.
    py::object columns_of(py::handle query) {
        bool starred;
        py::object columns = query_columns(query, starred);
        if (!starred) return columns;
        py::object naming = naming_query(query);
        py::str mark(kProbed);
        naming.attr("meta")[mark] = py::bool_(true);
        py::object probe = tree_.attr("copy")();
        naming.attr("meta").attr("pop")(mark);
        if (!qualify_probe(g_, probe, schema_, dialect_)) return py::none();
        for (auto& copied : find_all(probe, T.select))
            if (truthy(copied.attr("meta").attr("get")(mark))) return query_columns(copied, starred);
        return py::none();
    }

    // All of `columns`' names as `listed` renames the first ones, or null when the list is longer.
    static py::object names_under(const py::list& listed, py::handle columns) {
        if (columns.is_none() || py::len(columns) < listed.size()) return {};
        py::list names;
        for (py::handle identifier : listed) names.append(name_of(identifier));
        for (size_t i = listed.size(); i < py::len(columns); ++i) names.append(columns[py::int_(i)]);
        return warehouse_names(names);
    }

    // The column list `names`, the listed identifiers kept where their names are.
    py::list identifiers(const py::list& listed, const py::list& names) const {
        py::list made;
        for (size_t i = 0; i < names.size(); ++i) {
            bool kept = i < listed.size() && name_of(listed[i]).equal(names[i]);
            made.append(kept ? listed[i].attr("copy")() : exp_.attr("to_identifier")(names[i]));
        }
        return made;
    }

    // `source`, in the place it stands, as the derived table `(SELECT * FROM source) AS alias`.
    void as_derived(py::handle source, py::object alias) {
        py::list star;
        star.append(exp_.attr("Star")());
        py::object query = exp_.attr("Select")(py::arg("expressions") = star);
        py::object derived = exp_.attr("Subquery")(py::arg("this") = query, py::arg("alias") = alias);
        source.attr("replace")(derived);
        query.attr("set")("from_", exp_.attr("From")(py::arg("this") = source));
    }

    void relation(py::handle table, const py::list& listed) {
        py::object cte = cte_named(table);
        py::object columns = cte ? columns_of(get_arg(cte, "this")) : py::list(schema_.attr("column_names")(table));
        py::object names = names_under(listed, columns);
        if (!names || py::len(names) == 0) return;
        py::object alias = get_arg(table, "alias");
        table.attr("set")("alias", py::none());
        alias.attr("set")("columns", identifiers(listed, names));
        as_derived(table, alias);
    }

    void derived(py::handle subquery, const py::list& listed) {
        py::object names = names_under(listed, columns_of(get_arg(subquery, "this")));
        if (names && py::len(names) > listed.size())
            get_arg(subquery, "alias").attr("set")("columns", identifiers(listed, names));
    }

    void turned(py::handle holder, py::handle turn) {
        py::list listed = listed_identifiers(turn);
        if (listed.empty()) return;
        py::object written = get_arg(turn, "alias");
        written.attr("set")("columns", py::none());
        py::object alias = exp_.attr("TableAlias")(py::arg("this") = get_arg(written, "this").attr("copy")(),
                                                   py::arg("columns") = listed);
        as_derived(holder, alias);
    }

    py::dict g_;
    py::object exp_;
    py::handle tree_, schema_, dialect_;
};

}  // namespace

void write_column_list_sources(py::dict g, py::handle tree, py::handle schema, py::handle dialect) {
    std::vector<py::object> sources;
    for (auto& select : find_all(tree, T.select)) {
        py::object from = get_arg(select, "from_");
        if (from.is_none()) continue;
        sources.push_back(get_arg(from, "this"));
        for (py::handle join : list_arg(select, "joins")) sources.push_back(get_arg(join, "this"));
    }
    ColumnLists lists(g, tree, schema, dialect);
    for (auto& source : sources) lists.write(source);
}

}  // namespace zv::lineage
