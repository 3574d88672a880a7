#include "zolvane/cli/lineage/walk/list_elements.hpp"

#include <Python.h>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The integer a literal index holds, negative under a minus; nullopt for any other index.
std::optional<long long> constant_index(py::handle index) {
    bool negative = is_a(index, T.neg);
    py::object number = negative ? get_arg(index, "this") : py::reinterpret_borrow<py::object>(index);
    if (!is_a(number, T.literal) || truthy(get_arg(number, "is_string"))) return std::nullopt;
    py::object text = get_arg(number, "this");
    if (!PyUnicode_Check(text.ptr())) return std::nullopt;
    int overflow = 0;
    py::object value = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(text.ptr(), 10));
    if (!value) {
        PyErr_Clear();  // a decimal or an exponent: no place in a list
        return std::nullopt;
    }
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) return std::nullopt;
    return negative ? -n : n;
}

}  // namespace

std::optional<py::object> picked_list_element(py::handle node) {
    if (!is_a(node, T.bracket)) return std::nullopt;
    py::object list = get_arg(node, "this");
    py::list indexes = list_arg(node, "expressions");
    if (!is_a(list, T.array) || indexes.size() != 1) return std::nullopt;
    std::optional<long long> index = constant_index(indexes[0]);
    if (!index) return std::nullopt;
    // The parser keeps the index counted from 0 (DuckDB counts from 1, so -1, the last element, is kept as -2, and
    // 0, which picks none, as -1).
    py::list elements = list_arg(list, "expressions");
    long long size = static_cast<long long>(elements.size());
    long long at = *index >= 0 ? *index : size + *index + 1;
    if (at < 0 || at >= size) return py::object(py::none());
    return py::object(elements[at]);
}

}  // namespace zv::lineage
