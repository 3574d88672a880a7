// The module table: every submodule of the package registers its body here at load of the extension.
#pragma once

#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

// A module body binds the module's globals, in the order the module defines them, into `g`.
using ModuleBody = void (*)(py::dict g);

struct ModuleRegistration {
    ModuleRegistration(const char* full_name, ModuleBody body);
};

}  // namespace zv

// Registers the body of one module of the package, e.g.
//   ZV_MODULE("zolvane.cli.utils.graphs", body)
#define ZV_MODULE(full_name, body) static ::zv::ModuleRegistration zv_module_registration_(full_name, body)
