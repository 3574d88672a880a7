#include "zolvane/cli/lineage/preparation/call_receivers.hpp"

#include <Python.h>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/rewrites/relation_qualifiers.hpp"
#include "zolvane/cli/lineage/sql/schema_cache.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

bool among(py::handle names, py::handle folded) {
    for (py::handle name : names)
        if (str_lower(name).equal(folded)) return true;
    return false;
}

// Whether `node` stands on the way from `dot` up to the tree's root.
bool holds(py::handle node, py::handle dot) {
    for (py::object up = py::reinterpret_borrow<py::object>(dot); !up.is_none(); up = up.attr("parent"))
        if (up.is(node)) return true;
    return false;
}

// Whether `folded` is a name the select list of `query` gives, in a projection other than the one that holds `dot`
// (DuckDB reads such a name in a later projection and in WHERE).
bool output_name(py::handle query, py::handle dot, py::handle folded) {
    if (!is_a(query, T.select)) return false;
    for (py::handle projection : query.attr("selects"))
        if (!is_star(projection) && str_lower(projection.attr("alias_or_name")).equal(folded) &&
            !holds(projection, dot))
            return true;
    return false;
}

}  // namespace

void CallReceivers::take_scopes() {
    taken_ = true;
    py::object filtered = global(g_, "filter_schema")(tree_, schema_replaced_);
    schema_ = SchemaCache::schema_for(filtered, schema_replaced_, dialect_);
    py::object root = import_from("sqlglot.optimizer.scope", "build_scope")(tree_);
    if (root.is_none()) return;
    for (py::handle scope : root.attr("traverse")())
        scope_of_[scope.attr("expression").ptr()] = py::reinterpret_borrow<py::object>(scope);
}

Receiver CallReceivers::read(py::handle dot, const std::vector<py::object>& names) {
    try {
        if (!taken_) take_scopes();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Receiver::UNKNOWN;  // a query sqlglot's scopes cannot read: what the names are is not told
    }
    py::object scope = py::none();
    for (py::object up = dot.attr("parent"); scope.is_none() && !up.is_none(); up = up.attr("parent")) {
        auto found = scope_of_.find(up.ptr());
        if (found != scope_of_.end()) scope = found->second;
    }
    py::object first = str_lower(names[0]);
    py::object second = names.size() > 1 ? str_lower(names[1]) : py::none();
    py::object resolver_class = import_from("sqlglot.optimizer.resolver", "Resolver");
    bool unknown = scope.is_none();
    // A query sees the sources of the queries around it too (a correlated subquery's).
    for (; !scope.is_none(); scope = scope.attr("parent")) {
        if (output_name(scope.attr("expression"), dot, first)) return Receiver::COLUMN;
        py::object resolver = resolver_class(scope, schema_);
        for (auto [source, selection] : py::dict(scope.attr("selected_sources"))) {
            py::object columns;
            try {
                columns = resolver.attr("get_source_columns")(source);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                columns = py::list();
            }
            if (!truthy(columns) || columns.contains(py::str("*"))) {
                unknown = true;
                continue;
            }
            // `t.x`: the source t (its alias, or its own name where it has none), its column x.
            py::object node = py::reinterpret_borrow<py::tuple>(selection)[0];
            bool named = !second.is_none() &&
                         (str_lower(source).equal(first) || names_unaliased_relation(node, names[0]));
            if (among(columns, first) || (named && among(columns, second))) return Receiver::COLUMN;
        }
    }
    return unknown ? Receiver::UNKNOWN : Receiver::NOT_COLUMN;
}

}  // namespace zv::lineage
