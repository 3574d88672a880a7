// Module globals imported on first use. A module whose collaborators are costly to import (a command-line module
// whose every command needs other libraries) binds them here instead of importing them in its body: the module
// gets a `__getattr__` (and a `__dir__` that lists the names), so reading `module.name` or `global(g, "name")`
// runs `from <module> import <name>` then, binds the value like any other global and returns it. A caller sees
// the very object the other module holds, and a global set by a caller (a test's patch) is used as it is.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zv {
namespace py = pybind11;

struct LazyImport {
    const char* name;    // the global, also the attribute read from the module
    const char* module;  // the module's full name
    bool whole = false;  // the global is the module itself (`import module as name`)
};

// Binds `__getattr__` and `__dir__` into `g` for `imports` (names and modules with static storage).
void lazy_imports(py::dict g, std::vector<LazyImport> imports);

}  // namespace zv
