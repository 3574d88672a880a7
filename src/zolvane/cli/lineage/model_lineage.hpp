// The typed column edges of one model: from its prepared tree to the edges between the columns of the project's
// relations, each with its kinds. Works on one model alone and keeps nothing between calls.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <vector>

#include "zolvane/cli/lineage/edge_types.hpp"

namespace zv::lineage {
namespace py = pybind11;

// Edge kinds, in the order of kEdgeTypeNames, which is the order an edge's "ntype" lists them.
enum Kind : uint8_t { AS_IS, TRANSFORM, FILTER, HAVING, QUALIFY, GROUP_BY, JOIN_KEY, N_KINDS };
static_assert(N_KINDS == kEdgeTypeNames.size());

// Which edge kinds the lineage filters keep; no filter keeps every kind ("filter" keeps the WHERE, HAVING and
// QUALIFY kinds). Paths are composed from steps of every kind; the filters choose among the resulting kinds.
struct Enabled {
    std::array<bool, N_KINDS> kind{};
    explicit Enabled(py::handle filters);
    bool operator()(Kind k) const { return kind[k]; }
};

struct ModelInput {
    py::handle tree;             // the model's prepared tree
    py::handle model_name;       // its replaced relation name
    py::handle catalog;          // replaced relation name -> the relation's columns as the catalog lists them
    py::handle build_scope;      // sqlglot's build_scope
    const Enabled& enabled;
    py::handle root_scope{};     // the tree's root scope when it is at hand; else `build_scope` builds it
};

struct ModelEdges {
    struct Edge {
        int from, to;   // positions in `nodes`: an output column of the model and a column it depends on
        uint8_t kinds;  // one bit per Kind
    };
    std::vector<py::str> nodes;  // relation columns, in the order they were first met
    std::vector<Edge> edges;
    py::object cycle;            // when the model's inner columns form a cycle: the (u, v) pairs of one cycle
    bool pivoted = false;        // the model pivots or unpivots columns it cannot name, which lineage does not follow
    py::object stale_catalog;    // (columns the catalog lists, columns the SQL gives) when the two differ
};

ModelEdges model_lineage(const ModelInput& in);

// Notes on a model's parsed tree what qualification rewrites, for the column walk: the outputs the SQL leaves for
// the warehouse to name (an expression without alias), whose names the walk takes from the catalog, and whether
// the SQL (the text `sql`) may join with USING or NATURAL, which merge the columns they compare.
void mark_before_qualification(py::handle tree, py::handle sql);

// The "ntype" list of a set of kinds.
py::list kind_names(uint8_t kinds);

}  // namespace zv::lineage
