#include "zolvane/cli/lineage/pivots/grouped_pivots.hpp"

#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The name under which the query reads a column that the PIVOT groups by and reads as well.
py::str read_apart(py::handle name) { return py::str("zolvane_grouped_") + py::reinterpret_borrow<py::str>(name); }

// The names of a PIVOT's GROUP BY columns, in order; none when it groups by anything else.
std::vector<py::str> grouping_names(py::handle group) {
    std::vector<py::str> names;
    for (py::handle e : list_arg(group, "expressions")) {
        if (!is_a(e, T.column)) return {};
        names.push_back(name_of(get_arg(e, "this")));
    }
    return names;
}

// The query of the columns a grouped PIVOT reads, over its source `holder` (a table or derived table); the
// PIVOT's columns that it groups by are renamed to their names in that query.
py::object query_of_reads(py::dict g, py::handle pivot, py::handle holder, const std::vector<py::str>& grouping) {
    py::object exp = global(g, "exp");
    py::set grouped, seen;
    py::list selects, apart;
    for (auto& name : grouping) {
        if (seen.contains(name)) continue;
        seen.add(name);
        grouped.add(name);
        selects.append(exp.attr("column")(name));
    }
    std::vector<py::object> reads;
    for (py::handle aggregate : list_arg(pivot, "expressions"))
        for (auto& c : find_all(aggregate, T.column)) reads.push_back(c);
    for (py::handle field : list_arg(pivot, "fields"))
        for (auto& c : find_all(get_arg(field, "this"), T.column)) reads.push_back(c);
    for (auto& column : reads) {
        py::str name = name_of(get_arg(column, "this"));
        if (grouped.contains(name)) {
            py::str renamed = read_apart(name);
            column.attr("set")("this", exp.attr("to_identifier")(renamed));
            if (!seen.contains(renamed)) apart.append(exp.attr("alias_")(exp.attr("column")(name), renamed));
            seen.add(renamed);
        } else if (!seen.contains(name)) {
            seen.add(name);
            selects.append(exp.attr("column")(name));
        }
    }
    selects += apart;
    py::object source = holder.attr("copy")();
    source.attr("set")("pivots", py::none());
    return exp.attr("select")(*selects).attr("from_")(source, py::arg("copy") = false);
}

// The alias of the derived table that takes the place of `holder`: holder's, without the column list that the query
// inside, over `holder` itself, already names its columns by.
py::object alias_without_list(py::handle holder) {
    py::object alias = get_arg(holder, "alias");
    if (alias.is_none()) return alias;
    alias = alias.attr("copy")();
    alias.attr("set")("columns", py::none());
    return alias;
}

}  // namespace

void ungroup_pivots(py::dict g, py::handle tree) {
    py::object exp = global(g, "exp");
    for (auto& pivot : find_all(tree, T.pivot)) {
        py::object group = get_arg(pivot, "group"), holder = pivot.attr("parent");
        if (group.is_none() || truthy(get_arg(pivot, "unpivot")) || !get_arg(pivot, "this").is_none() ||
            holder.is_none() || py::len(list_arg(holder, "pivots")) != 1)
            continue;
        std::vector<py::str> grouping = grouping_names(group);
        if (grouping.empty()) continue;
        py::object query = query_of_reads(g, pivot, holder, grouping);
        pivot.attr("set")("group", py::none());
        py::object derived =
            exp.attr("Subquery")(py::arg("this") = query, py::arg("alias") = alias_without_list(holder));
        py::list turned;
        turned.append(pivot);
        holder.attr("set")("pivots", py::none());
        derived.attr("set")("pivots", turned);
        holder.attr("replace")(derived);
    }
}

}  // namespace zv::lineage
