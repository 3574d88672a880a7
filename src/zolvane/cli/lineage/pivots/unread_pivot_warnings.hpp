// sqlglot warns on its logger ("Cannot traverse scope ...") each time a walk over a query meets a PIVOT or
// UNPIVOT statement it cannot read, one that stays as written inside a query (it has no standard form): a dozen
// lines on standard error for each such model as it is prepared and walked, saying what the model's record says.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::lineage {
namespace py = pybind11;

// `body()`, with those warnings dropped while it runs when `quiet` (every other record of the logger passes).
py::object without_unread_pivot_warnings(bool quiet, const std::function<py::object()>& body);

}  // namespace zv::lineage
