// The cycle collector around work that makes or holds very many containers none of which is in a cycle (dbt's
// artifacts read from JSON, output built from them): its passes would walk them again and again for nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv {
namespace py = pybind11;

// Runs `body` with the collector paused, and turns it on again afterwards on every path if it was on.
py::object without_cycle_collection(const std::function<py::object()>& body);

// Once per process: when the interpreter ends (after the exit functions registered later, such as a client's
// delivery), every object still alive is set apart from the collector, whose full passes at shutdown would
// otherwise walk all of them several times. The memory goes back with the process either way.
void skip_collection_at_exit();

}  // namespace zv
