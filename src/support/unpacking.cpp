/*
 * Reproduces Python's unpacking of an iterable into exactly `n` items, raising the same exception
 * types with the same messages.
 */
#include "support/unpacking.hpp"

#include <Python.h>

#include <string>

#include "support/pyfunc.hpp"

namespace zv {

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError from `iter()` is replaced, by Python's own unpacking message; any other
        // error passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(py::handle(PyExc_TypeError),
              std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::iterator iter = py::reinterpret_steal<py::iterator>(it);
    std::vector<py::object> items;
    for (; iter != py::iterator::sentinel(); ++iter) {
        // The count is checked before each new item is stored, so reading stops at the first extra
        // item. With `n` of 2 and an endless iterator, it raises after the third item.
        if (items.size() == n)
            raise(py::handle(PyExc_ValueError), "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(*iter));
    }
    // Example: `n` of 3 and two items raises "not enough values to unpack (expected 3, got 2)".
    if (items.size() < n)
        raise(py::handle(PyExc_ValueError), "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                                std::to_string(items.size()) + ")");
    return items;
}

}  // namespace zv
