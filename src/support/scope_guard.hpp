// Scope guards written in C++: context-manager objects for `with` blocks.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv {
namespace py = pybind11;

// A context manager: `enter` runs on `__enter__` (its value is what the block is given), `exit` on `__exit__`,
// whether the block ended normally or with an error. The guard never swallows the error; an error raised by
// `exit` replaces it, chained to it like an error raised in a `finally` block.
py::object make_scope_guard(std::function<py::object()> enter, std::function<void()> exit);

}  // namespace zv
