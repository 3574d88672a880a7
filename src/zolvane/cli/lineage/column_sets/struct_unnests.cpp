#include "zolvane/cli/lineage/column_sets/struct_unnests.hpp"

#include <Python.h>

#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/qualification/probe_qualification.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The mark, in the `meta` of each UNNEST looked for, of its place among them; a copy of the tree keeps it.
const char* const kAt = "zolvane_struct_unnest";

// An UNNEST standing as a projection of `select`.
struct Unnest {
    py::object select, item, unnest;
    bool recursive = false;
};

// Whether an UNNEST's arguments after the first are `recursive := <true or false>` at most, and which.
bool options_known(py::handle unnest, bool& recursive) {
    for (py::handle option : list_arg(unnest, "expressions")) {
        py::object key = get_arg(option, "this"), value = get_arg(option, "expression");
        if (key.is_none() || !name_of(key).equal(py::str("recursive")) || !is_a(value, T.boolean)) return false;
        recursive = truthy(get_arg(value, "this"));
    }
    return true;
}

std::vector<Unnest> projected_unnests(py::handle tree) {
    std::vector<Unnest> found;
    for (auto& select : find_all(tree, T.select))
        for (py::handle p : list_arg(select, "expressions")) {
            py::object inner = is_a(p, T.alias) ? get_arg(p, "this") : py::reinterpret_borrow<py::object>(p);
            Unnest u{select, py::reinterpret_borrow<py::object>(p), inner};
            if (is_a(inner, T.explode) && options_known(inner, u.recursive)) found.push_back(std::move(u));
        }
    return found;
}

// The paths of the fields an UNNEST of a value of `type` gives, appended to `out` after `path`; false when the
// type gives no fields, or not all of them are known. `kinds`: sqlglot's DataType.Type.
bool struct_fields(py::handle kinds, py::handle type, bool recursive, const py::list& path,
                   std::vector<py::list>& out) {
    auto is = [&](py::handle t, const char* kind) { return !t.is_none() && get_arg(t, "this").is(kinds.attr(kind)); };
    py::object at = py::reinterpret_borrow<py::object>(type);
    while (recursive && (is(at, "ARRAY") || is(at, "LIST")) && !list_arg(at, "expressions").empty())
        at = list_arg(at, "expressions")[0];
    if (!is(at, "STRUCT") || list_arg(at, "expressions").empty()) return false;
    for (py::handle field : list_arg(at, "expressions")) {
        py::object name = get_arg(field, "this"), kind = get_arg(field, "kind");
        if (name.is_none() || kind.is_none()) return false;
        py::list inner = py::reinterpret_steal<py::list>(PySequence_List(path.ptr()));
        if (!inner) throw py::error_already_set();
        inner.append(name_of(name));
        if (!recursive || !is(kind, "STRUCT")) out.push_back(inner);
        else if (!struct_fields(kinds, kind, true, inner, out)) return false;
    }
    return true;
}

// The value a struct literal (`{'a': x}`) gives its field `name`, or null when `value` is no such literal.
py::object literal_field(py::handle value, py::handle name) {
    if (!is_a(value, T.struct_)) return {};
    for (py::handle field : list_arg(value, "expressions"))
        if (is_a(field, T.property_eq) && name_of(get_arg(field, "this")).equal(name))
            return get_arg(field, "expression");
    return {};
}

// `unnest`'s argument followed by the fields of `path`: what DuckDB gives as the field's column. A field of a struct
// literal is the value it is given there.
py::object field_of(py::handle exp, py::handle unnest, const py::list& path) {
    py::object value = get_arg(unnest, "this");
    bool made = false;  // `value` is a node of its own, no longer the tree's
    for (py::handle name : path) {
        py::object given = made ? py::object() : literal_field(value, name);
        if (given) {
            value = given;
            continue;
        }
        if (!made) value = value.attr("copy")();
        made = true;
        value = exp.attr("Dot")(py::arg("this") = value, py::arg("expression") = exp.attr("to_identifier")(name));
    }
    if (!made) value = value.attr("copy")();
    return exp.attr("alias_")(value, path[path.size() - 1], py::arg("copy") = false);
}

}  // namespace

bool mentions_unnest(py::handle sql) { return str_contains(str_lower(sql), py::str("unnest")); }

void expand_struct_unnests(py::dict g, py::handle tree, py::handle schema, py::handle dialect) {
    if (!dialect.equal(py::str("duckdb"))) return;  // the other warehouses unnest lists alone
    std::vector<Unnest> unnests = projected_unnests(tree);
    if (unnests.empty()) return;
    py::str mark(kAt);
    for (size_t i = 0; i < unnests.size(); ++i) unnests[i].unnest.attr("meta")[mark] = py::int_(i);
    // The types of their arguments, in a qualified copy (which holds the UNNESTs as they are).
    std::vector<std::vector<py::list>> fields(unnests.size());
    py::object probe = tree.attr("copy")();
    if (qualify_probe(g, probe, schema, dialect)) {
        try {
            import_from("sqlglot.optimizer.annotate_types", "annotate_types")(probe, py::arg("schema") = schema,
                                                                               py::arg("dialect") = dialect);
            py::object kinds = import_from("sqlglot.expressions", "DataType").attr("Type");
            for (auto& copied : find_all(probe, T.explode)) {
                py::object at = copied.attr("meta").attr("get")(mark);
                if (at.is_none()) continue;
                size_t i = at.cast<size_t>();
                py::object type = get_arg(copied, "this").attr("type");
                if (!struct_fields(kinds, type, unnests[i].recursive, py::list(), fields[i])) fields[i].clear();
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            fields.assign(unnests.size(), {});  // the UNNESTs stay
        }
    }
    py::object exp = global(g, "exp");
    for (size_t i = 0; i < unnests.size(); ++i) {
        Unnest& u = unnests[i];
        u.unnest.attr("meta").attr("pop")(mark);
        if (fields[i].empty()) continue;
        py::list projections;
        for (py::handle p : list_arg(u.select, "expressions")) {
            if (!p.is(u.item)) {
                projections.append(p);
                continue;
            }
            for (auto& path : fields[i]) projections.append(field_of(exp, u.unnest, path));
        }
        u.select.attr("set")("expressions", projections);
    }
}

}  // namespace zv::lineage
