// The spreads of a model's tree (spread_columns.hpp): the projections and WHERE conditions that give a set of
// columns, found query by query, the ones whose columns can be told now among them, and those left as written.
#pragma once

#include <pybind11/pybind11.h>

#include <Python.h>

#include <unordered_map>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// A projection or a WHERE condition that gives a set of columns.
struct Spread {
    py::object select;  // the query it stands in
    py::object item;    // the projection as the select list holds it, or the Where
    py::object inner;   // what it computes: the projection without its alias, or the condition
    py::object spread;  // the node each column takes the place of: a COLUMNS node, or the star filter
    py::object star;    // the star whose columns it selects among
    py::object filter;  // what selects among them: COLUMNS' argument or the star filter; null: every column
    bool star_filter = false;
    py::object unpivot;  // an entry of this UNPIVOT's IN list: the columns are its source's
    bool unpacked = false;  // *COLUMNS(...): the columns are arguments of one expression
};

// Whether `node` (a projection, a Where, or a tree) bears the mark of a spread left as written.
bool marked_left(py::handle node);

// The spreads left as written: each marked, and the tree with it, its text noted for the record.
class LeftSpreads {
public:
    LeftSpreads(py::handle tree, py::handle dialect) : tree_(tree), dialect_(dialect) {}

    // Leaves `s` as written and notes `shown` for the record.
    void leave(const Spread& s, py::handle shown);

    const std::vector<py::object>& queries() const { return queries_; }  // those holding a spread left
    const py::list& texts() const { return texts_; }

private:
    py::handle tree_, dialect_;
    std::vector<py::object> queries_;
    py::list texts_;
};

// The spreads of `tree` still to follow, in the order of their queries; those that cannot be followed are left.
// `exp`: sqlglot's expressions module.
std::vector<Spread> find_spreads(py::handle tree, py::handle exp, LeftSpreads& left);

// Of `spreads`, those whose columns can be told now: those of queries that read no query with a spread still to
// follow (a spread over such a query waits for it; one over a query left as written is left as well).
std::vector<Spread> ready_spreads(py::handle tree, const std::vector<Spread>& spreads, LeftSpreads& left);

// The COLUMNS nodes under `node`, nested queries left out.
std::vector<py::object> columns_nodes(py::handle node);

// The scopes of a qualified tree by their expressions; none when sqlglot cannot tell them.
std::unordered_map<PyObject*, py::object> scopes_by_expression(py::handle tree);

}  // namespace zv::lineage
