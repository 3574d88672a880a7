#include "zolvane/cli/lineage/sql/column_spellings.hpp"

#include <Python.h>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The key of a spelling noted in an identifier's `meta`.
const char* const kSpelling = "zolvane_spelling";

// The key of the spellings of an alias's listed names, noted in its `meta`: {folded name: spelling}.
const char* const kListed = "zolvane_listed_spellings";

// Chains of queries beyond this are not followed (rather than recursing without bound): the name stays folded.
constexpr int kDeepest = 200;

py::object meta_of(py::handle node) {
    py::object meta = node.attr("meta");
    return PyDict_Check(meta.ptr()) ? meta : py::object();
}

// The spelling an identifier was given: noted, or as the SQL wrote it; null for one the preparation or
// qualification made.
py::object own_spelling(py::handle identifier, py::handle written_sql) {
    py::object meta = meta_of(identifier);
    if (!meta) return {};
    py::object noted = meta.attr("get")(kSpelling);
    if (!noted.is_none()) return noted;
    if (meta.contains("start")) return written_text(identifier, written_sql);
    return {};
}

}  // namespace

py::object written_text(py::handle node, py::handle written_sql) {
    py::object text = get_arg(node, "this");
    py::object meta = meta_of(node);
    if (written_sql.is_none() || !meta || !PyUnicode_Check(text.ptr())) return text;
    py::object start = meta.attr("get")("start"), end = meta.attr("get")("end");
    if (!PyLong_Check(start.ptr()) || !PyLong_Check(end.ptr())) return text;
    py::object token = written_sql[py::slice(start.cast<Py_ssize_t>(), end.cast<Py_ssize_t>() + 1, 1)];
    py::object inner = token;
    for (const char* quote : {"'", "\""}) {
        py::str q(quote);
        if (py::len(token) >= 2 && truthy(token.attr("startswith")(q)) && truthy(token.attr("endswith")(q)))
            inner = token[py::slice(1, -1, 1)].attr("replace")(q + q, q);
    }
    return str_lower(inner).equal(text) ? inner : text;
}

void note_spelling(py::handle identifier, py::handle spelling) { identifier.attr("meta")[py::str(kSpelling)] = spelling; }

ColumnSpellings::ColumnSpellings(py::handle catalog, py::handle written_sql)
    : catalog_(py::reinterpret_borrow<py::object>(catalog)),
      written_sql_(py::reinterpret_borrow<py::object>(written_sql)),
      scope_class_(import_from("sqlglot.optimizer.scope", "Scope")) {}

void ColumnSpellings::keep_listed_spellings(py::handle tree) const {
    if (!spelled()) return;
    walk(tree, [&](const py::object& node) {
        if (!is_a(node, T.subquery) && !is_a(node, T.cte)) return true;
        py::object alias = get_arg(node, "alias");
        if (alias.is_none() || !is_a(alias, T.expression)) return true;
        py::dict spellings;
        for (py::handle identifier : list_arg(alias, "columns"))
            if (py::object spelling = own_spelling(identifier, written_sql_)) spellings[name_of(identifier)] = spelling;
        if (!spellings.empty()) alias.attr("meta")[py::str(kListed)] = spellings;
        return true;
    });
}

py::object ColumnSpellings::of_column(py::handle column, py::handle scope) const { return of_column(column, scope, 0); }

py::object ColumnSpellings::of_column(py::handle column, py::handle scope, int depth) const {
    py::object name = column.attr("name");
    if (!spelled() || depth > kDeepest) return name;
    py::object source = scope.attr("sources").attr("get")(column.attr("table"));
    if (is_a(source, T.table)) {
        if (!is_a(get_arg(source, "this"), T.identifier) || catalog_.is_none()) return name;
        py::object spelled = catalog_.attr("get")(source.attr("name"));
        return spelled.is_none() ? name : spelled.attr("get")(name, name);
    }
    if (!py::isinstance(source, scope_class_)) return name;
    if (py::object listed = listed_spelling(source.attr("expression"), name)) return listed;
    // A set operation's names are its first branch's.
    py::object query = source;
    while (is_a(query.attr("expression"), T.set_operation)) {
        py::list branches = query.attr("set_operation_scopes");
        if (branches.empty()) return name;
        query = branches[0];
    }
    py::object expression = query.attr("expression");
    if (!is_a(expression, T.select)) return name;
    for (py::handle projection : expression.attr("selects")) {
        py::object output = projection.attr("alias_or_name");
        if (output.equal(name)) return of_projection(projection, query, depth + 1);
    }
    return name;
}

// An alias written in the SQL is spelled as written; one that qualification or the preparation made names the
// column it stands on, or as noted: by the column's name, or that name and a suffix (a later column named apart from
// one an alias list names like it: z_1), or else by itself.
py::object ColumnSpellings::of_projection(py::handle projection, py::handle scope, int depth) const {
    if (is_a(projection, T.column)) return of_column(projection, scope, depth);
    if (!is_a(projection, T.alias)) return projection.attr("alias_or_name");
    if (py::object spelling = own_spelling(get_arg(projection, "alias"), written_sql_)) return spelling;
    py::object inner = get_arg(projection, "this");
    py::str output = projection.attr("alias_or_name");
    if (!is_a(inner, T.column)) return output;
    py::object spelled = of_column(inner, scope, depth);
    py::str name = inner.attr("name");
    if (output.equal(name)) return spelled;
    if (!truthy(output.attr("startswith")(name))) return output;
    return spelled + output[py::slice(py::len(name), py::len(output), 1)];
}

// The spelling that the alias list of `query` (a derived table's or a common table expression's) gives the output
// `name`, noted by keep_listed_spellings; null when the list does not name it.
py::object ColumnSpellings::listed_spelling(py::handle query, py::handle name) const {
    py::object holder = query.attr("parent");
    if (holder.is_none() || !(is_a(holder, T.subquery) || is_a(holder, T.cte))) return {};
    py::object alias = get_arg(holder, "alias");
    py::object meta = alias.is_none() ? py::object() : meta_of(alias);
    py::object listed = meta ? meta.attr("get")(kListed) : py::none();
    if (listed.is_none()) return {};
    py::object spelling = listed.attr("get")(name);
    return spelling.is_none() ? py::object() : spelling;
}

}  // namespace zv::lineage
