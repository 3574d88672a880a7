// Parameters annotated with text, as in a module that postpones the evaluation of annotations
// (`from __future__ import annotations`): the annotation is stored as written, never evaluated.
#pragma once

#include "support/pyfunc.hpp"

namespace zv {

inline Param typed(const char* name, const char* annotation) { return arg_ann(name, py::str(annotation)); }

inline Param typed(const char* name, const char* annotation, py::object default_value) {
    return arg_ann(name, py::str(annotation), std::move(default_value));
}

}  // namespace zv
