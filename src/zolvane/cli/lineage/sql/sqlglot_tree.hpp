// Reading sqlglot expression trees from C++: the expression classes, type tests and breadth-first walks in
// sqlglot's own order (Expr.bfs over iter_expressions).
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <optional>
#include <vector>

namespace zv::sqlglot_tree {
namespace py = pybind11;

// sqlglot's expression classes, looked up once (they are module-level classes of sqlglot).
struct Classes {
    PyTypeObject *expression;  // Expr, the root of every node class
    PyTypeObject *identifier, *column, *table, *select, *union_, *set_operation, *cte, *subquery, *udtf, *lateral,
        *where, *having, *qualify, *group, *join, *window, *pivot, *and_, *paren, *exists, *agg_func;
    PyTypeObject *filter, *tuple, *in_, *pivot_alias, *alias, *star, *func, *columns, *explode, *unnest;
    PyTypeObject* table_column;  // a relation's name read as a value: its whole row
    PyTypeObject* positional_column;  // DuckDB's #n
    PyTypeObject *struct_, *property_eq;  // a struct literal and its fields
    // What the filters of COLUMNS(...) and star filters are made of (column_name_filters.cpp).
    PyTypeObject *literal, *lambda, *array, *not_, *or_, *boolean, *escape, *eq, *neq, *gt, *gte, *lt, *lte, *like,
        *ilike, *glob, *similar_to, *regexp_like, *regexp_full_match, *starts_with, *ends_with, *contains;
    PyTypeObject *data_type, *with_, *table_alias, *from;
    PyTypeObject *dot, *list, *interval;  // DuckDB's forms the parser misreads (preparation/)
    PyTypeObject *bracket, *neg;  // a subscript and its index (walk/list_elements.hpp)
};
extern Classes T;
void load_classes(py::handle exp);  // `exp` is sqlglot.exp

inline bool is_a(py::handle o, PyTypeObject* t) { return PyType_IsSubtype(Py_TYPE(o.ptr()), t); }

// A node's `args` mapping.
py::object args_of(py::handle node);

// `args.get(key)` of an `args` mapping; `key` is a literal, kept as an interned text after its first use.
py::object arg_in(py::handle args, const char* key);

// `node.args.get(key)`.
inline py::object get_arg(py::handle node, const char* key) { return arg_in(args_of(node), key); }

// The list `node.args.get(key)`, or an empty list when the argument holds none.
py::list list_arg(py::handle node, const char* key);

// The values of a node's args, in the order of its args.
std::vector<py::object> arg_values(py::handle node);

// Appends the expressions an argument value holds: the value itself, or a list's items in order.
void add_child(std::vector<py::object>& out, PyObject* value);

// The child expressions of `node`, in the order of its args (list items in list order).
std::vector<py::object> children(py::handle node);

// Every node under `root` (root included), breadth-first; `visit` returns false to leave a node's children out.
template <class Visit>
void walk(py::handle root, Visit&& visit) {
    std::deque<py::object> queue{py::reinterpret_borrow<py::object>(root)};
    while (!queue.empty()) {
        py::object node = std::move(queue.front());
        queue.pop_front();
        if (!visit(node)) continue;
        for (auto& child : children(node)) queue.push_back(std::move(child));
    }
}

// The nodes of class `type` under `root` (root included), breadth-first.
std::vector<py::object> find_all(py::handle root, PyTypeObject* type);

// Cuts the links from every node under `root` to its parent: the tree is then freed as soon as it is dropped,
// without waiting for the cycle collector.
void unlink(py::handle root);

// The text of an identifier-like node: an Identifier's text, else the node's `name`.
py::str name_of(py::handle node);

// Whether `node` stands for all the columns of its sources: * or t.*.
bool is_star(py::handle node);

// The names a Star's EXCLUDE (EXCEPT) list drops.
py::set excluded_names(py::handle star);

// Names for sources that have none, given by a rewrite so that their columns can be qualified by a name: each one
// that no alias of the tree holds, nor one given before.
class UnusedNames {
public:
    explicit UnusedNames(py::handle tree) : tree_(tree) {}
    py::str next();

private:
    py::handle tree_;
    std::optional<py::set> taken_;  // the names of the tree's aliases, once a name is asked for
    size_t given_ = 0;
};

}  // namespace zv::sqlglot_tree
