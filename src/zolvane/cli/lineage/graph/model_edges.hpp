// The typed column edges of one model, as the reduction of its steps gives them (column_steps.hpp) and the column
// graph of a call takes them in (column_graph.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

struct ModelEdges {
    struct Edge {
        int from, to;   // positions in `nodes`: an output column of the model and a column it depends on
        uint8_t kinds;  // one bit per Kind
    };
    std::vector<py::str> nodes;  // relation columns, in the order they were first met
    std::vector<Edge> edges;
    py::object cycle;            // when the model's inner columns form a cycle: the (u, v) pairs of one cycle
    bool pivoted = false;        // the model turns columns it cannot name: the columns read through that turn
                                 // are not followed
    py::object stale_catalog;    // how the catalog and the SQL differ (ModelOutputs::stale_catalog), else null
    py::list unfollowed_struct_stars;  // struct stars whose fields are left out (ModelScopes), as `s.*`
};

}  // namespace zv::lineage
