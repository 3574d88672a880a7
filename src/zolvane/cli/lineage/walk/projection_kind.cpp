#include "zolvane/cli/lineage/walk/projection_kind.hpp"

#include <Python.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

bool plain_class_name(std::string_view n) {
    return n == "Select" || n == "Alias" || n == "Column" || n == "Identifier" || n == "DataType";
}

bool plain_class(PyTypeObject* t) {
    static std::unordered_map<PyTypeObject*, bool> known;
    auto it = known.find(t);
    if (it == known.end()) it = known.emplace(t, plain_class_name(t->tp_name)).first;  // heap types: bare name
    return it->second;
}

// Deep trees raise RecursionError, as a recursive Python walk would, instead of exhausting the C stack.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while classifying a projection")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The walks return false as soon as a class that is not plain shows (the projection is then a transform).
bool plain_below(py::handle n);

bool plain_items(py::handle list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        auto v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
        if (is_a(v, T.expression) ? !plain_below(v) : PyList_Check(v.ptr()) && !plain_items(v)) return false;
    }
    return true;
}

bool plain_node(py::handle n) { return plain_class(Py_TYPE(n.ptr())) && plain_below(n); }

bool plain_below(py::handle n) {
    RecursionGuard guard;
    for (auto& v : arg_values(n)) {
        if (PyList_Check(v.ptr()) ? !plain_items(v) : is_a(v, T.expression) && !plain_node(v)) return false;
    }
    return true;
}

}  // namespace

Kind projection_kind(py::handle projection) { return plain_node(projection) ? AS_IS : TRANSFORM; }

}  // namespace zv::lineage
