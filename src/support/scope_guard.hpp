// Scope guards written in C++: context-manager objects for `with` blocks, and a "finally" for C++ bodies.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv {
namespace py = pybind11;

// A context manager: `enter` runs on `__enter__` (its value is what the block is given), `exit` on `__exit__`,
// whether the block ended normally or with an error. The guard never swallows the error; an error raised by
// `exit` replaces it, chained to it like an error raised in a `finally` block.
py::object make_scope_guard(std::function<py::object()> enter, std::function<void()> exit);

// Runs `body`, then `cleanup` on every path (errors of any kind included), like try/finally. An error of
// `cleanup` passes on in place of the body's error, with that error as its context.
template <class Body, class Cleanup>
auto run_finally(Body&& body, Cleanup&& cleanup) -> decltype(body()) {
    try {
        auto result = body();
        cleanup();
        return result;
    } catch (py::error_already_set& first) {
        try {
            cleanup();
        } catch (py::error_already_set& second) {
            PyException_SetContext(second.value().ptr(), first.value().inc_ref().ptr());
            throw;
        }
        throw;
    }
}

}  // namespace zv
