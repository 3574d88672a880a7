// The steps between the columns of one model, with the states of the paths each stands for (path_states.hpp), and
// their reduction to the model's edges. The columns are the project's relation columns, which the model's edges
// keep, and the inner columns the steps pass through: the outputs of the model's scopes, of table functions and
// of turns.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolvane/cli/lineage/graph/model_edges.hpp"
#include "zolvane/cli/lineage/graph/path_states.hpp"
#include "zolvane/cli/lineage/walk/edge_types.hpp"

namespace zv::lineage {
namespace py = pybind11;

struct ColumnNode {
    py::object name;     // relation columns: the column's name; inner columns: null
    int scope = -1;      // inner columns of a scope: the scope and the output's position
    int position = -1;
    py::object display;  // inner columns of table functions and turns: their name in messages
    bool kept = false;   // a relation column, kept in the model's edges
};

class ColumnSteps {
public:
    int add_node() {
        nodes_.emplace_back();
        out_.emplace_back();
        loop_.push_back(0);
        return static_cast<int>(nodes_.size()) - 1;
    }

    ColumnNode& operator[](int id) { return nodes_[id]; }
    const ColumnNode& operator[](int id) const { return nodes_[id]; }

    // A step from column `from` to a column `to` it reads; steps between the same two columns merge their states.
    // -1 stands for no column. An inner column that reads itself (the step of a recursive common table expression,
    // `n + 1` of its own `n`) repeats that step any number of times on every path through it; a relation column
    // that reads itself (a model reading its own table) gives no step.
    void add_step(int from, int to, States states) {
        if (from < 0 || to < 0) return;
        if (from == to) {
            if (!nodes_[from].kept) loop_[from] |= states;
            return;
        }
        uint64_t key = (static_cast<uint64_t>(from) << 32) | static_cast<uint32_t>(to);
        auto [it, added] = step_at_.emplace(key, out_[from].size());
        if (added) out_[from].emplace_back(to, states);
        else out_[from][it->second].second |= states;
    }

    // The model's edges: for each relation column with steps, the relation columns it reaches, with the kinds of
    // the paths that lead there, cut down to the kinds the filters enable. When the inner columns form a cycle,
    // the edges are left out and `cycle` holds its pairs, each column named by `display`.
    ModelEdges reduce(const Enabled& enabled, const std::function<py::str(int)>& display) const;

private:
    using Reach = std::vector<std::pair<int, States>>;

    bool close(int start, std::vector<uint8_t>& state, std::vector<Reach>& reach, std::vector<int>& slot,
               py::object& cycle, const std::function<py::str(int)>& display) const;
    Reach reached(int v, const std::vector<Reach>& reach, std::vector<int>& slot) const;

    std::vector<ColumnNode> nodes_;
    std::vector<std::vector<std::pair<int, States>>> out_;
    std::vector<States> loop_;  // per column: the states of its steps to itself
    std::unordered_map<uint64_t, size_t> step_at_;
};

}  // namespace zv::lineage
