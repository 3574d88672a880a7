#include "zolvane/cli/lineage/graph/column_steps.hpp"

namespace zv::lineage {

namespace {

// Adds `states` for `target` to `acc`; `slot` holds each target's place in `acc` (-1: none yet).
void merge(std::vector<std::pair<int, States>>& acc, std::vector<int>& slot, int target, States states) {
    if (slot[target] < 0) {
        slot[target] = static_cast<int>(acc.size());
        acc.emplace_back(target, states);
    } else {
        acc[slot[target]].second |= states;
    }
}

}  // namespace

// The relation columns that the steps of `v` reach, directly or through inner columns whose `reach` is known, with
// the states of those paths. `slot` is all -1 before and after.
ColumnSteps::Reach ColumnSteps::reached(int v, const std::vector<Reach>& reach, std::vector<int>& slot) const {
    Reach acc;
    for (auto& [w, states] : out_[v]) {
        if (nodes_[w].kept) merge(acc, slot, w, states);
        else
            for (auto& [x, more] : reach[w]) merge(acc, slot, x, compose(states, more));
    }
    for (auto& [x, states] : acc) {
        slot[x] = -1;
        // Paths that go round the loop first, as often as they like.
        for (States more = states; loop_[v] && more;) {
            more = compose(loop_[v], states) & ~states;
            states |= more;
        }
    }
    return acc;
}

// The relation columns each inner column reaches through inner columns, with the states of those paths.
// Returns false, with `cycle` set, when the inner columns form a cycle.
bool ColumnSteps::close(int start, std::vector<uint8_t>& state, std::vector<Reach>& reach, std::vector<int>& slot,
                        py::object& cycle, const std::function<py::str(int)>& display) const {
    std::vector<std::pair<int, size_t>> path{{start, 0}};
    state[start] = 1;
    while (!path.empty()) {
        int v = path.back().first;
        size_t& next = path.back().second;
        if (next < out_[v].size()) {
            int w = out_[v][next++].first;
            if (nodes_[w].kept || state[w] == 2) continue;
            if (state[w] == 1) {
                py::list pairs;
                size_t from = 0;
                while (path[from].first != w) ++from;
                for (size_t i = from; i < path.size(); ++i) {
                    int u = path[i].first, x = i + 1 < path.size() ? path[i + 1].first : w;
                    pairs.append(py::make_tuple(display(u), display(x)));
                }
                cycle = pairs;
                return false;
            }
            state[w] = 1;
            path.emplace_back(w, 0);
            continue;
        }
        reach[v] = reached(v, reach, slot);
        state[v] = 2;
        path.pop_back();
    }
    return true;
}

ModelEdges ColumnSteps::reduce(const Enabled& enabled, const std::function<py::str(int)>& display) const {
    ModelEdges result;
    uint8_t kept_kinds = 0;
    for (int k = 0; k < N_KINDS; ++k)
        if (enabled(static_cast<Kind>(k))) kept_kinds |= static_cast<uint8_t>(1u << k);
    size_t n = nodes_.size();
    std::vector<uint8_t> state(n, 0);  // inner columns: 0 not reached yet, 1 on the current path, 2 closed
    std::vector<Reach> reach(n);
    std::vector<int> slot(n, -1);
    for (size_t u = 0; u < n; ++u) {
        if (!nodes_[u].kept || out_[u].empty()) continue;
        for (auto& [v, states] : out_[u])
            if (!nodes_[v].kept && state[v] == 0 && !close(v, state, reach, slot, result.cycle, display))
                return result;
        for (auto& [x, states] : reached(static_cast<int>(u), reach, slot)) {
            uint8_t kinds = kinds_of(states) & kept_kinds;
            if (x != static_cast<int>(u) && kinds) result.edges.push_back({static_cast<int>(u), x, kinds});
        }
    }
    // Nodes are the ends of the edges, in the order the model's columns were first met.
    std::vector<int> position(n, -1);
    for (auto& e : result.edges) position[e.from] = position[e.to] = 0;
    for (size_t u = 0; u < n; ++u) {
        if (position[u] < 0) continue;
        position[u] = static_cast<int>(result.nodes.size());
        result.nodes.push_back(py::reinterpret_borrow<py::str>(nodes_[u].name));
    }
    for (auto& e : result.edges) {
        e.from = position[e.from];
        e.to = position[e.to];
    }
    return result;
}

}  // namespace zv::lineage
