// How a dbt command line selects one node.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// dbt's selector of one node: its name (the id's last part), or for a model version (`model.shop.orders.v2`) the
// name and the version (`orders.v2`), which selects that version alone where `v2` would select nothing.
py::object node_selector(py::handle node_id);

}  // namespace zv::cli
