// What the per-model records of the preview modules (the preview, validation and description outputs) share.
#pragma once

#include "support/pyfunc.hpp"

namespace zv::preview {

// The `to_dict()` of each error a record holds; an empty list when it holds None.
inline py::list error_dicts(py::handle errors) {
    py::list dicts;
    if (!errors.is_none())
        for (py::handle error : errors) dicts.append(error.attr("to_dict")());
    return dicts;
}

}  // namespace zv::preview
