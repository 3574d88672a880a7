#include "zolvane/cli/lineage/pivots/pivot_statements.hpp"

#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/pivots/unpivot_spreads.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

py::str joined(const char* separator, const std::vector<py::object>& parts) {
    py::list texts;
    for (auto& part : parts) texts.append(part);
    return py::str(separator).attr("join")(texts);
}

// An entry of an UNPIVOT's ON list with each number or text that stands for a column written as that column:
// DuckDB reads `ON 1994, '95-00'` as the columns "1994" and "95-00". The entry itself stays as it is.
py::object literals_as_columns(py::dict g, py::handle entry) {
    py::object exp = global(g, "exp");
    py::object literal = exp.attr("Literal");
    auto column = [&](py::handle value) {
        return exp.attr("column")(exp.attr("to_identifier")(value.attr("name"), py::arg("quoted") = true));
    };
    if (py::isinstance(entry, literal)) return column(entry);
    py::object copy = entry.attr("copy")();
    for (auto& value : find_all(copy, reinterpret_cast<PyTypeObject*>(literal.ptr()))) {
        py::object parent = value.attr("parent");
        if (is_a(parent, T.tuple) || (is_a(parent, T.alias) && get_arg(parent, "this").is(value)))
            value.attr("replace")(column(value));
    }
    return copy;
}

// The query a PIVOT or UNPIVOT statement stands for, as text, or None when it has no such form. Made of the
// statement's own parts as sqlglot writes them, so it reads the same. `spreads` gets, for each COLUMNS(...) entry
// of the UNPIVOT's IN list, the statement's own COLUMNS node (null for one made of a star).
py::object pivot_query(py::dict g, py::handle pivot, py::handle dialect, std::vector<py::object>& spreads) {
    auto sql = [&](py::handle node) -> py::object { return node.attr("sql")(py::arg("dialect") = dialect); };
    py::object table = get_arg(pivot, "this");
    py::object source = sql(table);
    std::vector<py::object> on;
    if (truthy(get_arg(pivot, "unpivot"))) {
        for (py::handle written : list_arg(pivot, "expressions")) {
            py::object e = literals_as_columns(g, written);
            bool aliased = is_a(e, T.alias);
            py::object inner = aliased ? get_arg(e, "this") : e;
            // COLUMNS(...) stays for the preparation to write as the columns it selects (spread_columns.hpp); a
            // star (* EXCLUDE (...)) selects as COLUMNS(*) does.
            if (is_a(inner, T.star) && !aliased) {
                e = global(g, "exp").attr("Columns")(py::arg("this") = e);
                spreads.emplace_back();
            } else if (is_a(inner, T.columns)) {
                spreads.push_back(inner);
            } else if ((!is_a(inner, T.column) && !is_a(inner, T.tuple)) || !find_all(inner, T.star).empty()) {
                return py::none();
            }
            on.push_back(sql(e));
        }
        // DuckDB names the columns "name" and "value" unless INTO names them.
        py::object into = get_arg(pivot, "into");
        py::object name = py::str("name");
        std::vector<py::object> values;
        if (!into.is_none()) {
            py::object named = get_arg(into, "this");
            if (truthy(named)) name = sql(named);
            for (py::handle v : list_arg(into, "expressions")) values.push_back(sql(v));
        }
        if (values.empty()) values.push_back(py::str("value"));
        py::object value = values.size() == 1 ? values[0] : py::str("(") + joined(", ", values) + py::str(")");
        return py::str("SELECT * FROM ") + source + py::str(" UNPIVOT (") + value + py::str(" FOR ") + name +
               py::str(" IN (") + joined(", ", on) + py::str("))");
    }
    for (py::handle e : list_arg(pivot, "expressions")) {
        if (!is_a(e, T.in_) || !truthy(get_arg(e, "expressions"))) return py::none();
        on.push_back(sql(e));
    }
    std::vector<py::object> aggregates;
    for (py::handle a : list_arg(pivot, "using")) aggregates.push_back(sql(a));
    if (on.empty()) return py::none();
    if (aggregates.empty()) aggregates.push_back(py::str("COUNT(*)"));  // DuckDB's default
    py::object group = get_arg(pivot, "group");
    py::object grouping = group.is_none() ? py::str("") : py::str(" ") + sql(group);  // grouped_pivots.hpp
    return py::str("SELECT * FROM ") + source + py::str(" PIVOT (") + joined(", ", aggregates) + py::str(" FOR ") +
           joined(" ", on) + grouping + py::str(")");
}

// The parts of `query`, as pivot_query wrote `statement`, put back as the statement's own nodes, whose places in
// the SQL show the texts they hold as written (column_spellings.hpp): its source, and the COLUMNS(...) entries of
// its UNPIVOT (`spreads`).
void put_back_written(py::handle query, py::handle statement, const std::vector<py::object>& spreads) {
    py::object from = get_arg(query, "from_");
    py::object source = from.is_none() ? py::object() : get_arg(from, "this");
    py::list pivots = source ? list_arg(source, "pivots") : py::list();
    if (pivots.size() != 1) return;
    py::object written = get_arg(statement, "this").attr("copy")();
    written.attr("set")("pivots", pivots);
    source.attr("replace")(written);
    size_t at = 0;
    for (py::handle field : list_arg(pivots[0], "fields"))
        for (py::handle entry : list_arg(field, "expressions")) {
            if (!columns_entry(entry) || at >= spreads.size()) continue;
            const py::object& written = spreads[at++];
            if (!written) continue;
            py::object made = is_a(entry, T.columns) ? py::reinterpret_borrow<py::object>(entry)
                                                      : get_arg(entry, "this");
            made.attr("replace")(written.attr("copy")());
        }
}

// A statement that stays as written, read as a derived table: the body of a common table expression that its query
// reads by the same name (or one no alias holds). sqlglot reads no statement as a derived table: named, it refuses
// the whole model; unnamed, it takes the columns the statement reads for its query's. It passes over the body of a
// common table expression, whose columns are then not known, as for any PIVOT whose data names its columns.
void as_common_table_expression(py::dict g, const py::object& pivot, UnusedNames& names) {
    py::object derived = pivot.attr("parent");
    if (!is_a(derived, T.subquery)) return;
    py::object clause = derived.attr("parent");
    py::object query = clause.is_none() ? py::none() : py::object(clause.attr("parent"));
    if (!(is_a(clause, T.from) || is_a(clause, T.join)) || !is_a(query, T.select)) return;
    py::object exp = global(g, "exp");
    py::object name = exp.attr("to_identifier")(names.next());
    py::object read = exp.attr("Table")(py::arg("this") = name, py::arg("alias") = get_arg(derived, "alias"),
                                        py::arg("pivots") = get_arg(derived, "pivots"));
    derived.attr("replace")(read);
    py::object cte = exp.attr("CTE")(py::arg("this") = pivot,
                                     py::arg("alias") = exp.attr("TableAlias")(py::arg("this") = name.attr("copy")()));
    py::object with = get_arg(query, "with_");
    if (with.is_none()) {
        with = exp.attr("With")(py::arg("expressions") = py::list());
        query.attr("set")("with_", with);
    }
    with.attr("append")("expressions", cte);
}

}  // namespace

py::object write_pivot_statements(py::dict g, py::object tree, py::handle dialect) {
    auto pivots = find_all(tree, T.pivot);
    UnusedNames names(tree);
    for (size_t i = pivots.size(); i-- > 0;) {
        py::object pivot = pivots[i];
        py::object args = args_of(pivot);
        if (arg_in(args, "this").is_none()) continue;  // a FROM clause's, written as a query already
        std::vector<py::object> spreads;
        py::object text = pivot_query(g, pivot, dialect, spreads);
        if (text.is_none()) {
            as_common_table_expression(g, pivot, names);
            continue;
        }
        py::object query;
        try {
            query = global(g, "maybe_parse")(text, py::arg("dialect") = dialect);
        } catch (py::error_already_set& e) {
            if (!e.matches(global(g, "ParseError"))) throw;
            continue;  // the statement stays as it was written
        }
        put_back_written(query, pivot, spreads);
        py::object with = arg_in(args, "with_");
        if (!with.is_none()) query.attr("set")("with_", with);
        if (pivot.is(tree)) tree = query;
        else pivot.attr("replace")(query);
    }
    return tree;
}

bool mentions_pivot(py::handle sql) { return str_contains(str_lower(sql), py::str("pivot")); }

}  // namespace zv::lineage
