// Whether a projection passes a value on as it is or computes it: "as_is" when its own class and the class of
// every expression that is the direct value of an argument below it are plain ones (the items of list arguments
// count only for what they hold), else "transform". Classes are read from the tree; names and other texts never
// decide.
#pragma once

#include <pybind11/pybind11.h>

#include "zolvane/cli/lineage/walk/edge_types.hpp"

namespace zv::lineage {
namespace py = pybind11;

Kind projection_kind(py::handle projection);

}  // namespace zv::lineage
