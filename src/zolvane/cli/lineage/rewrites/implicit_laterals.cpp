#include "zolvane/cli/lineage/rewrites/implicit_laterals.hpp"

#include <Python.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

bool among(const std::vector<py::str>& names, py::handle name) {
    for (auto& n : names)
        if (n.equal(name)) return true;
    return false;
}

std::string folded(py::handle name) { return utf8_bytes(str_lower(name)); }

bool among(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The columns of `source` as `schema` lists them, folded as DuckDB compares names; none for a source that is no
// relation, or one the schema does not list.
std::vector<std::string> listed_columns(py::handle source, py::handle schema) {
    std::vector<std::string> columns;
    if (!is_a(source, T.table)) return columns;
    for (py::handle c : py::list(schema.attr("column_names")(source))) columns.push_back(folded(c));
    return columns;
}

// Whether `subquery` reads one of the `earlier` sources: a column qualified by its name, which no source of the
// subquery's own takes, or a column without qualifier that no relation of the subquery has (each one's columns
// known) and no alias of it names, but an earlier source may have (it lists that column, or its columns are not
// known: a table function's, a subquery's).
bool reads_earlier(py::handle subquery, const std::vector<py::object>& earlier, py::handle schema) {
    std::vector<py::str> qualifiers, own_names;
    std::vector<std::string> unqualified, own_columns, aliases;
    bool own_columns_known = true;
    walk(subquery, [&](const py::object& node) {
        if (is_a(node, T.column)) {
            py::object table = get_arg(node, "table");
            if (table.is_none() && is_a(get_arg(node, "this"), T.identifier))
                unqualified.push_back(folded(name_of(get_arg(node, "this"))));
            else if (!table.is_none() && get_arg(node, "db").is_none())
                qualifiers.push_back(name_of(table));
            return false;
        }
        if (is_a(node, T.alias)) aliases.push_back(folded(node.attr("alias")));
        if (!node.is(subquery) && (is_a(node, T.table) || is_a(node, T.subquery) || is_a(node, T.lateral) ||
                                   is_a(node, T.cte))) {
            own_names.push_back(node.attr("alias_or_name"));
            std::vector<std::string> columns = listed_columns(node, schema);
            if (columns.empty()) own_columns_known = false;
            own_columns.insert(own_columns.end(), columns.begin(), columns.end());
            return !is_a(node, T.table);
        }
        return true;
    });
    for (auto& q : qualifiers)
        for (auto& source : earlier)
            if (py::str(source.attr("alias_or_name")).equal(q) && !among(own_names, q)) return true;
    if (!own_columns_known) return false;
    for (auto& name : unqualified) {
        if (among(own_columns, name) || among(aliases, name)) continue;
        for (auto& source : earlier) {
            std::vector<std::string> columns = listed_columns(source, schema);
            if (columns.empty() || among(columns, name)) return true;
        }
    }
    return false;
}

// `subquery`, in the place it stands, under a LATERAL that takes its alias: as the parser reads the explicit form.
void make_lateral(const py::object& subquery) {
    py::object alias = get_arg(subquery, "alias");
    subquery.attr("set")("alias", py::none());
    py::object lateral = import_from("sqlglot.expressions", "Lateral")(py::arg("view") = false,
                                                                       py::arg("outer") = false, py::arg("alias") = alias);
    subquery.attr("replace")(lateral);
    lateral.attr("set")("this", subquery);
}

}  // namespace

void write_implicit_laterals(py::handle tree, py::handle schema) {
    for (auto& query : find_all(tree, T.select)) {
        py::list joins = list_arg(query, "joins");
        py::object from = get_arg(query, "from_");
        if (joins.empty() || from.is_none()) continue;
        std::vector<py::object> earlier{get_arg(from, "this")};
        for (py::handle join : joins) {
            py::object source = get_arg(join, "this");
            if (is_a(source, T.subquery) && reads_earlier(source, earlier, schema)) make_lateral(source);
            earlier.push_back(source);
        }
    }
}

}  // namespace zv::lineage
