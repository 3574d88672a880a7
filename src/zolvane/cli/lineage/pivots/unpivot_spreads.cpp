/*
 * Finds and rewrites the COLUMNS(...) entries of UNPIVOT IN lists, whether bare or under a
 * PivotAlias. unpivot_spreads lists them for the FROM and JOIN sources of a query.
 * star_before_unpivot builds a subquery that selects a star from a copy of the UNPIVOT's source
 * under one fixed alias. write_unpivot_entry swaps such an entry for one column per given name.
 */
#include "zolvane/cli/lineage/pivots/unpivot_spreads.hpp"

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The alias of an UNPIVOT's source in a copy, and the column in place of its COLUMNS(...) entries there.
const char* const kUnpivotSource = "zolvane_unpivot_source";

}  // namespace

// A bare COLUMNS(...) counts, and so does COLUMNS(...) AS name; a PivotAlias over any other value
// does not.
bool columns_entry(py::handle entry) {
    return is_a(entry, T.columns) || (is_a(entry, T.pivot_alias) && is_a(get_arg(entry, "this"), T.columns));
}

std::vector<std::pair<py::object, py::object>> unpivot_spreads(py::handle select) {
    std::vector<py::object> sources;
    py::object from = get_arg(select, "from_");
    if (!from.is_none()) sources.push_back(get_arg(from, "this"));
    for (py::handle join : list_arg(select, "joins")) sources.push_back(get_arg(join, "this"));
    std::vector<std::pair<py::object, py::object>> found;
    for (auto& source : sources) {
        py::list pivots = source.is_none() ? py::list() : list_arg(source, "pivots");
        // Only a source with exactly one pivot, and that one an UNPIVOT, is searched, so a source
        // turned twice gives no pairs.
        if (pivots.size() != 1 || !truthy(get_arg(pivots[0], "unpivot"))) continue;
        for (py::handle field : list_arg(pivots[0], "fields"))
            for (py::handle entry : list_arg(field, "expressions"))
                if (columns_entry(entry))
                    found.emplace_back(pivots[0], is_a(entry, T.columns) ? py::reinterpret_borrow<py::object>(entry)
                                                                         : get_arg(entry, "this"));
    }
    return found;
}

// The pivot's own fields are edited in place before its parent is copied: each COLUMNS entry
// becomes the column zolvane_unpivot_source.
py::object star_before_unpivot(py::handle exp, py::handle pivot, py::handle star) {
    for (py::handle field : list_arg(pivot, "fields")) {
        py::list entries;
        for (py::handle entry : list_arg(field, "expressions"))
            entries.append(columns_entry(entry) ? exp.attr("column")(py::str(kUnpivotSource))
                                                : py::reinterpret_borrow<py::object>(entry));
        field.attr("set")("expressions", entries);
    }
    py::object source = pivot.attr("parent").attr("copy")();
    // The copy drops its pivots, so the subquery reads the source's columns before the turn.
    source.attr("set")("pivots", py::none());
    py::object name = exp.attr("to_identifier")(py::str(kUnpivotSource));
    source.attr("set")("alias", exp.attr("TableAlias")(py::arg("this") = name));
    py::object column = exp.attr("Column")(py::arg("this") = star, py::arg("table") = name.attr("copy")());
    py::object query = exp.attr("Select")().attr("select")(column, py::arg("copy") = false);
    // The result reads (SELECT zolvane_unpivot_source.<star> FROM <source> AS
    // zolvane_unpivot_source).
    return exp.attr("Subquery")(py::arg("this") = query.attr("from_")(source, py::arg("copy") = false));
}

void write_unpivot_entry(py::handle exp, py::handle spread, const std::vector<py::object>& names) {
    py::object entry = spread.attr("parent");
    // A bare COLUMNS node is its own entry; an aliased one is replaced together with its
    // PivotAlias.
    if (!is_a(entry, T.pivot_alias)) entry = py::reinterpret_borrow<py::object>(spread);
    py::object field = entry.attr("parent");
    py::list entries;
    for (py::handle e : list_arg(field, "expressions")) {
        if (!e.is(entry)) {
            entries.append(e);
            continue;
        }
        // With COLUMNS('a.*') AS x and the names a1 and a2, the entry becomes a1 AS x, a2 AS x.
        // Empty `names` drops the entry, and the other entries keep their order.
        for (auto& name : names) {
            py::object column = exp.attr("column")(exp.attr("to_identifier")(name));
            if (entry.is(spread)) entries.append(column);
            else entries.append(exp.attr("PivotAlias")(py::arg("this") = column,
                                                       py::arg("alias") = get_arg(entry, "alias").attr("copy")()));
        }
    }
    field.attr("set")("expressions", entries);
}

}  // namespace zv::lineage
