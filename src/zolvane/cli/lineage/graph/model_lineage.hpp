// The typed column edges of one model: from its prepared tree to the edges between the columns of the project's
// relations, each with its kinds. Works on one model alone and keeps nothing between calls; runs on the deep stack
// (support/deep_stack.hpp), where what it asks of sqlglot has room however deeply the tree nests.
#pragma once

#include <pybind11/pybind11.h>

#include "zolvane/cli/lineage/graph/model_edges.hpp"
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

ModelEdges model_lineage(const ModelInput& in);

}  // namespace zv::lineage
