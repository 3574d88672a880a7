// Python's unpacking of an iterable into a fixed number of names (`a, b, c = value`).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zv {
namespace py = pybind11;

// The `n` items of `value`, with Python's errors and messages when it is not iterable or holds more or fewer.
std::vector<py::object> unpack(py::handle value, size_t n);

}  // namespace zv
