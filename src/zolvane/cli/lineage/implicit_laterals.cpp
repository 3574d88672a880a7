#include "zolvane/cli/lineage/implicit_laterals.hpp"

#include <Python.h>

#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

bool among(const std::vector<py::str>& names, py::handle name) {
    for (auto& n : names)
        if (n.equal(name)) return true;
    return false;
}

// Whether `subquery` reads one of the `earlier` sources: a column qualified by its name, which no source of the
// subquery's own takes.
bool reads_earlier(py::handle subquery, const std::vector<py::str>& earlier) {
    std::vector<py::str> qualifiers, own;
    walk(subquery, [&](const py::object& node) {
        if (is_a(node, T.column)) {
            py::object table = get_arg(node, "table");
            if (!table.is_none() && get_arg(node, "db").is_none()) qualifiers.push_back(name_of(table));
            return false;
        }
        if (!node.is(subquery) && (is_a(node, T.table) || is_a(node, T.subquery) || is_a(node, T.lateral) ||
                                   is_a(node, T.cte)))
            own.push_back(node.attr("alias_or_name"));
        return true;
    });
    for (auto& q : qualifiers)
        if (among(earlier, q) && !among(own, q)) return true;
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

void write_implicit_laterals(py::handle tree) {
    for (auto& query : find_all(tree, T.select)) {
        py::list joins = list_arg(query, "joins");
        py::object from = get_arg(query, "from_");
        if (joins.empty() || from.is_none()) continue;
        std::vector<py::str> earlier{py::str(get_arg(from, "this").attr("alias_or_name"))};
        for (py::handle join : joins) {
            py::object source = get_arg(join, "this");
            if (is_a(source, T.subquery) && reads_earlier(source, earlier)) make_lateral(source);
            earlier.push_back(py::str(source.attr("alias_or_name")));
        }
    }
}

}  // namespace zv::lineage
