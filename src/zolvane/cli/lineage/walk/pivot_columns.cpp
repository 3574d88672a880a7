/*
 * Works out, for one PIVOT or UNPIVOT, which source columns each output reads and which columns
 * filter it, filling a PivotColumns. pivot_followed decides whether a turn's outputs can be known.
 * Only then does pivot_columns run: it hands UNPIVOT to unpivot_columns and handles PIVOT itself,
 * pairing outputs with aggregates. dynamic_pivot_columns handles the statement form, whose outputs
 * come from the catalog, and picks each output's kind by whether it is a grouping column. Each
 * outputs entry is built by how as a (kind, reads, filters) tuple.
 */
#include "zolvane/cli/lineage/walk/pivot_columns.hpp"

#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/pivots/unpivot_spreads.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/edge_types.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The names of the columns an expression reads.
py::list column_names(py::handle expression) {
    py::list names;
    for (auto& column : find_all(expression, T.column)) names.append(name_of(get_arg(column, "this")));
    return names;
}

// Packs one outputs entry, with the Kind cast to a Python int.
py::tuple how(Kind kind, py::list reads, py::list filters) {
    return py::make_tuple(py::int_(static_cast<int>(kind)), reads, filters);
}

void unpivot_columns(py::handle pivot, PivotColumns& out) {
    // Values: one identifier, or a tuple of them; each entry of the IN lists gives a column, or a tuple of
    // columns with one for each value.
    std::vector<py::object> values;
    // Flattens the value columns: UNPIVOT ((v1, v2) FOR n IN ((a, b), (c, d))) gives the values v1
    // and v2.
    for (py::handle v : list_arg(pivot, "expressions")) {
        if (!is_a(v, T.tuple)) {
            values.push_back(py::reinterpret_borrow<py::object>(v));
            continue;
        }
        for (py::handle each : list_arg(v, "expressions")) values.push_back(py::reinterpret_borrow<py::object>(each));
    }
    py::list fields = list_arg(pivot, "fields");
    // A field's name column holds column names, so it reads nothing; it goes into made before any
    // value column.
    for (py::handle field : fields) {
        py::str name = name_of(get_arg(field, "this"));
        out.dropped.add(name);
        out.made.append(name);
    }
    // Value j reads, over every field and IN entry, the j-th column of a tuple entry or the whole
    // of a single entry; in the example above, v1 reads a and c, and v2 reads b and d.
    for (size_t j = 0; j < values.size(); ++j) {
        py::list reads;
        for (py::handle field : fields)
            for (py::handle entry : list_arg(field, "expressions")) {
                py::object inner = is_a(entry, T.pivot_alias) ? get_arg(entry, "this")
                                                               : py::reinterpret_borrow<py::object>(entry);
                py::list items = is_a(inner, T.tuple) ? list_arg(inner, "expressions") : py::list();
                // A tuple shorter than the list of values adds nothing at the positions it lacks.
                if (items.empty()) reads += column_names(inner);
                else if (j < items.size()) reads += column_names(items[j]);
            }
        out.outputs[name_of(values[j])] = how(AS_IS, reads, py::list());
        out.made.append(name_of(values[j]));
        // The columns a value copies are consumed, so they do not also pass through.
        for (py::handle column : reads) out.consumed.add(column);
    }
}

// The columns a pivoted column reads: its aggregate's, found by the alias its name ends with (`2_total`), or
// those of every aggregate.
py::list aggregate_reads(const py::list& aggregates, py::handle column) {
    if (aggregates.size() > 1)
        for (py::handle aggregate : aggregates) {
            py::str alias = aggregate.attr("alias");
            // An aggregate without an alias cannot be matched by its suffix.
            if (PyUnicode_GET_LENGTH(alias.ptr()) == 0) continue;
            // For example, the column 2_total, with aggregates aliased total and cnt, reads only
            // the columns of total.
            if (truthy(column.attr("endswith")(py::str("_") + alias))) return column_names(aggregate);
        }
    // With one aggregate, or when no alias matches, the column reads every aggregate's columns.
    py::list reads;
    for (py::handle aggregate : aggregates) reads += column_names(aggregate);
    return reads;
}

}  // namespace

bool pivot_followed(py::handle pivot) {
    if (!get_arg(pivot, "this").is_none()) return false;  // a statement: see dynamic_pivot_columns
    py::object holder = pivot.attr("parent");
    // A chain of turns on one holder is not followed.
    if (!holder.is_none() && py::len(list_arg(holder, "pivots")) > 1) return false;
    py::object alias = get_arg(pivot, "alias");
    if (!alias.is_none() && truthy(get_arg(alias, "columns"))) return false;
    for (py::handle field : list_arg(pivot, "fields")) {
        if (!is_a(field, T.in_) || !truthy(get_arg(field, "expressions"))) return false;
        for (py::handle entry : list_arg(field, "expressions"))
            if (columns_entry(entry)) return false;
    }
    if (truthy(get_arg(pivot, "unpivot"))) return true;
    // A PIVOT's outputs are known only when sqlglot listed their names and no GROUP BY changes the
    // grouping.
    return truthy(get_arg(pivot, "columns")) && get_arg(pivot, "group").is_none();
}

PivotColumns pivot_columns(py::handle pivot) {
    PivotColumns out;
    if (truthy(get_arg(pivot, "unpivot"))) {
        unpivot_columns(pivot, out);
        return out;
    }
    // sqlglot names the outputs by the product of the IN lists, then of the aggregates when it names those too:
    // each output then reads one aggregate, else all of them.
    out.named_by_values = true;
    out.grouped = true;
    py::list aggregates = list_arg(pivot, "expressions"), names = list_arg(pivot, "columns");
    py::list filters;
    // product counts the combinations of IN-list values: IN (1, 2) and IN ('x', 'y', 'z') give 6.
    size_t product = 1;
    for (py::handle field : list_arg(pivot, "fields")) {
        filters += column_names(get_arg(field, "this"));
        product *= py::len(list_arg(field, "expressions"));
    }
    // Output i is paired with aggregate i % count only when the names number exactly the
    // combinations times the aggregates. For example, with IN (1, 2), sum(x) AS s and avg(y) AS a,
    // names 0 and 2 read sum, and names 1 and 3 read avg.
    bool each = !aggregates.empty() && names.size() == product * aggregates.size();
    for (size_t i = 0; i < names.size(); ++i) {
        py::list reads;
        if (each) {
            reads = column_names(aggregates[i % aggregates.size()]);
        } else {
            for (py::handle aggregate : aggregates) reads += column_names(aggregate);
        }
        out.outputs[name_of(names[i])] = how(TRANSFORM, reads, filters);
        out.made.append(name_of(names[i]));
    }
    // The ON columns and the aggregated columns are consumed; every other source column passes
    // through.
    for (py::handle column : filters) out.consumed.add(column);
    for (py::handle aggregate : aggregates)
        for (py::handle column : column_names(aggregate)) out.consumed.add(column);
    return out;
}

std::optional<PivotColumns> dynamic_pivot_columns(py::handle statement, py::handle catalog_columns,
                                                  py::handle catalog) {
    if (!is_a(statement, T.pivot) || truthy(get_arg(statement, "unpivot")) || truthy(get_arg(statement, "with_")) ||
        catalog_columns.is_none())
        return std::nullopt;
    py::object source = get_arg(statement, "this");
    // The source must be one named relation, so that its columns can be looked up in the catalog
    // by name.
    if (!is_a(source, T.table) || !is_a(get_arg(source, "this"), T.identifier)) return std::nullopt;
    py::list on, aggregated;
    // An ON item may be an IN condition; only its left side names the turned column.
    for (py::handle e : list_arg(statement, "expressions")) on += column_names(is_a(e, T.in_) ? get_arg(e, "this") : e);
    py::list aggregates = list_arg(statement, "using");
    for (py::handle aggregate : aggregates) aggregated += column_names(aggregate);
    PivotColumns out;
    out.grouped = true;
    py::set grouping;
    // Keeps the grouping columns unique, in the order first met.
    auto group_by = [&](py::handle column) {
        if (grouping.contains(column)) return;
        grouping.add(column);
        out.grouping.append(column);
    };
    py::object group = get_arg(statement, "group");
    if (!group.is_none()) {
        for (py::handle e : list_arg(group, "expressions")) {
            // A grouping expression that is not a plain column names no known column, so there is
            // no result.
            if (!is_a(e, T.column)) return std::nullopt;
            group_by(name_of(get_arg(e, "this")));
        }
    } else {
        if (catalog.is_none()) return std::nullopt;
        py::object columns = catalog.attr("get")(source.attr("name"));
        if (columns.is_none()) return std::nullopt;
        py::set turned;
        for (py::handle c : on) turned.add(c);
        for (py::handle c : aggregated) turned.add(c);
        for (py::handle c : columns)
            if (!turned.contains(c)) group_by(c);
    }
    // Outputs follow the order of catalog_columns; made and consumed stay empty here.
    for (py::handle column : catalog_columns) {
        py::list itself;
        itself.append(column);
        // A non-grouping output is a pivoted column, computed by its aggregate and filtered by the
        // ON columns.
        out.outputs[column] = grouping.contains(column) ? how(AS_IS, itself, py::list())
                                                        : how(TRANSFORM, aggregate_reads(aggregates, column), on);
    }
    return out;
}

}  // namespace zv::lineage
