// Python's `with` and `try/finally` for C++ bodies that call into Python.
//
// The unwinding that ends a thread (`abi::__forced_unwind`) passes them without running their exit code: such a
// thread holds no GIL. Every `catch (...)` that runs Python lets it pass first in the same way.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace zv {
namespace py = pybind11;

// Runs `body(entered_value)` inside the context manager `cm` as a `with` statement does: `__enter__` first,
// `__exit__` on every path, handing it the Python exception when one passes. A manager whose `__exit__`
// returns true swallows the exception; the block then yields None.
template <class Body>
py::object with_block(py::handle cm, Body&& body) {
    py::handle type = py::type::handle_of(cm);
    py::object exit = type.attr("__exit__");
    py::object entered = type.attr("__enter__")(cm);
    py::object result;
    try {
        result = body(entered);
    } catch (py::error_already_set& e) {
        auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::none(); };
        py::object swallowed = exit(cm, or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        if (PyObject_IsTrue(swallowed.ptr()) == 1) return py::none();
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        exit(cm, py::none(), py::none(), py::none());
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

// `try: return body() finally: cleanup()`. An error of `cleanup` replaces whatever was passing, as in Python.
template <class Body, class Cleanup>
py::object try_finally(Body&& body, Cleanup&& cleanup) {
    py::object result;
    try {
        result = body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
    return result;
}

// `try: return body() except BaseException: on_failure(); raise`.
template <class Body, class OnFailure>
auto on_error(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        on_failure();
        throw;
    }
}

}  // namespace zv
