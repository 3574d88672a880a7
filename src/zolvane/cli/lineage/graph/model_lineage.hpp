// The typed column edges of one model: from its prepared tree to the edges between the columns of the project's
// relations, each with its kinds. Works on one model alone and keeps nothing between calls; runs on the deep stack
// (support/deep_stack.hpp), where what it asks of sqlglot has room however deeply the tree nests.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "zolvane/cli/lineage/walk/edge_types.hpp"

namespace zv::lineage {
namespace py = pybind11;

struct ModelInput {
    py::handle tree;             // the model's prepared tree
    py::handle model_name;       // its replaced relation name
    py::handle catalog;          // replaced relation name -> the relation's columns as the catalog lists them
    py::handle build_scope;      // sqlglot's build_scope
    const Enabled& enabled;
    py::handle root_scope{};     // the tree's root scope when it is at hand; else `build_scope` builds it
    bool snapshot = false;       // the model is a dbt snapshot
};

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
};

ModelEdges model_lineage(const ModelInput& in);

}  // namespace zv::lineage
