// The sources of a model's scopes that a PIVOT or UNPIVOT turns, and the columns a turned source gives
// (ModelScopes, model_scopes.hpp).
#include <Python.h>

#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/walk/model_scopes.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The PIVOTs and UNPIVOTs of a table or derived table, in order; an empty list when it has none.
py::list pivots_of(py::handle holder) {
    py::object pivots = get_arg(holder, "pivots");
    return PyList_Check(pivots.ptr()) ? py::reinterpret_borrow<py::list>(pivots) : py::list();
}

// The PIVOT or UNPIVOT of a table or derived table; null when it has none, or a chain of them.
py::object sole_pivot(py::handle holder) {
    py::list pivots = pivots_of(holder);
    return pivots.size() == 1 ? pivots[0] : py::object();
}

}  // namespace

// Pivots stand on the sources of a scope's FROM and joins: tables, and derived tables (on their parenthesis).
void ModelScopes::find_pivots(int s) {
    ScopeInfo& info = scopes_[s];
    info.pivots_known = true;
    std::vector<py::object> sources;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(info.sources.ptr(), &at, &key, &value))
        sources.push_back(py::reinterpret_borrow<py::object>(value));
    for (auto& source : sources) {
        py::object holder = source;
        if (!is_a(source, T.table)) {
            auto it = by_scope_.find(source.ptr());
            if (it == by_scope_.end()) continue;
            holder = scopes_[it->second].expression.attr("parent");
            if (!is_a(holder, T.subquery)) continue;
        }
        py::list pivots = pivots_of(holder);
        if (pivots.empty()) continue;
        // A turn not followed is kept too, so that nothing read through it is taken for a column of its source;
        // the walk of the scope records it.
        py::object pivot = pivots[pivots.size() - 1];
        bool followed = pivots.size() == 1 && pivot_followed(pivot);
        size_t index = turned_.size();
        turned_.push_back({before_turn(source, s), s, pivot.attr("alias"),
                           followed ? pivot_columns(pivot) : PivotColumns(), followed});
        turn_of_source_[source.ptr()] = index;
        if (PyUnicode_GET_LENGTH(turned_[index].alias.ptr()) > 0) info.pivot_aliases[turned_[index].alias] = index;
    }
}

// turn_of once the model is known to turn a source.
long ModelScopes::found_turn(int s, py::handle qualifier, const py::object& source) const {
    if (source) {
        auto it = turn_of_source_.find(source.ptr());
        return it == turn_of_source_.end() ? -1 : static_cast<long>(it->second);
    }
    if (PyDict_GET_SIZE(scopes_[s].pivot_aliases.ptr()) == 0) return -1;
    PyObject* pivot = PyDict_GetItemWithError(scopes_[s].pivot_aliases.ptr(), qualifier.ptr());
    if (!pivot && PyErr_Occurred()) throw py::error_already_set();
    return pivot ? PyLong_AsLong(pivot) : -1;
}

// What a turned source turns: a table that names a common table expression turns that expression's columns.
py::object ModelScopes::before_turn(const py::object& source, int s) const {
    if (is_a(source, T.table) && is_a(get_arg(source, "this"), T.identifier) && !truthy(source.attr("db"))) {
        py::object cte = scopes_[s].scope.attr("cte_sources").attr("get")(source.attr("name"));
        if (py::isinstance(cte, scope_class_)) return cte;
    }
    return source;
}

// The names of the columns of a turned source, in order, or None when they are not known.
py::object ModelScopes::turned_names(size_t index) {
    py::object names = passed_through(index);
    if (names.is_none()) return names;
    for (py::handle name : turned_[index].columns.made) names.attr("append")(name);
    return names;
}

py::object ModelScopes::passed_through(size_t index) {
    if (!turned_[index].followed) return py::none();
    py::object before = column_names(turned_[index].source);
    if (before.is_none()) return before;
    py::list names;
    for (py::handle name : before)
        if (!turned_[index].columns.consumed.contains(name)) names.append(name);
    return names;
}

// The PIVOT or UNPIVOT that turns `node`, a table or derived table of scope `s`'s FROM and joins; -1 when none
// that is followed.
long ModelScopes::turn_at(int s, py::handle node) {
    py::object pivot = sole_pivot(node);
    if (!pivot) return -1;
    py::str alias = pivot.attr("alias");
    return PyUnicode_GET_LENGTH(alias.ptr()) > 0 ? turn_of(s, alias, py::object()) : -1;
}

}  // namespace zv::lineage
