// What the names before a DuckDB call `x.f(...)` or `t.x.f(...)` stand for in the query around it. DuckDB reads
// the call as f of the value x where no schema or database of those names holds a function f (function_places.hpp)
// and x is a column there (or a name the query's select list gives); names that are none are the schema or database
// f is looked for in (`udf.twice(y)`, a macro a hook made).
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

enum class Receiver {
    COLUMN,      // a column of a source of the query or of a query around it (`t.x`: of the source t, named by
                 // its alias or by its own name where it has none), or an output name of the query
    NOT_COLUMN,  // none: every source's columns are known, and none is named so
    UNKNOWN,     // none that is known, but a source whose columns nothing lists may hold it
};

class CallReceivers {
public:
    // `tree`: the model's tree, read by sqlglot's scopes once a call asks; `schema_replaced`: the catalog's columns
    // of the project's relations, by replaced name. `g`: the globals of `zolvane.cli.lineage.parse`.
    CallReceivers(py::dict g, py::handle tree, py::handle schema_replaced, py::handle dialect)
        : g_(g), tree_(tree), schema_replaced_(schema_replaced), dialect_(dialect) {}

    // What the names `names` (the receiver's, first to last) of the call `dot` (a Dot over the function) read as.
    Receiver read(py::handle dot, const std::vector<py::object>& names);

private:
    void take_scopes();

    py::dict g_;
    py::handle tree_, schema_replaced_, dialect_;
    bool taken_ = false;
    py::object schema_;  // the sqlglot schema of the relations the tree names
    std::unordered_map<PyObject*, py::object> scope_of_;  // a scope's expression -> the scope
};

}  // namespace zv::lineage
