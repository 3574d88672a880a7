#include "zolvane/cli/lineage/qualification/own_relation.hpp"

#include <Python.h>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/qualification/probe_qualification.hpp"
#include "zolvane/cli/lineage/qualification/unlisted_sources.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// Whether `tree`, parsed from `sql`, names the relation `own` (only a text that holds the name is walked).
bool reads_relation(py::handle tree, py::handle sql, py::handle own) {
    if (!str_contains(sql, own)) return false;
    for (auto& table : find_all(tree, T.table))
        if (name_of(table).equal(own)) return true;
    return false;
}

bool is_star(py::handle name) { return name.equal(py::str("*")); }

// The names `tree`'s root query gives: a star's are those it gives in a copy qualified against `filtered` (the
// columns of the relations it spreads), as the model is qualified: a column that the own relation, whose columns
// are not known yet, may hold is placed first. A star whose columns nothing lists stays one.
py::object output_names(py::dict g, py::handle filtered, py::handle tree, py::handle dialect) {
    py::object names = tree.attr("named_selects");
    bool spread = false;
    for (py::handle name : names) spread = spread || is_star(name);
    if (!spread) return names;
    py::object probe = tree.attr("copy")();
    py::object schema = import_from("sqlglot.schema", "ensure_schema")(filtered, py::arg("dialect") = dialect);
    if (reads_unlisted_source(probe, schema)) place_columns_of_unknown_sources(g, probe, schema, dialect);
    return qualify_probe(g, probe, schema, dialect) ? py::object(probe.attr("named_selects")) : names;
}

}  // namespace

py::object with_own_outputs(py::dict g, py::handle filtered, py::handle own, py::handle tree, py::handle sql,
                            py::handle dialect) {
    py::object same = py::reinterpret_borrow<py::object>(filtered);
    bool query = is_a(tree, T.select) || is_a(tree, T.set_operation) || is_a(tree, T.subquery);
    if (own.is_none() || !query || !PyDict_Check(filtered.ptr())) return same;
    PyObject* listed = PyDict_GetItemWithError(filtered.ptr(), own.ptr());
    if (!listed && PyErr_Occurred()) throw py::error_already_set();
    if (listed ? !PyDict_Check(listed) : !reads_relation(tree, sql, own)) return same;
    py::dict catalog = listed ? py::reinterpret_borrow<py::dict>(listed) : py::dict();
    py::set known;
    for (auto [name, type] : catalog) known.add(str_lower(name));
    py::dict columns;
    for (py::handle name : output_names(g, filtered, tree, dialect)) {
        py::object folded = str_lower(name);
        if (is_star(name) || known.contains(folded)) continue;
        if (columns.empty()) columns = catalog.attr("copy")();  // the catalog's own stays as it is
        columns[name] = py::str("unknown");
        known.add(folded);
    }
    if (columns.empty()) return same;
    py::dict read = filtered.attr("copy")();
    read[own] = columns;
    return std::move(read);
}

}  // namespace zv::lineage
