// The kinds along a path of steps between columns. A path has one state: "as_is" when all its steps are as_is,
// "transform" when its steps are as_is or transform with one transform at least, otherwise the set of clause kinds
// of its clause steps. An edge stands for paths and holds the set of their states as a bitmask: bit 0 as_is, bit 1
// transform, bit 1 + c for the clause set c (bit i of c is the clause kind FILTER + i).
#pragma once

#include <array>
#include <cstdint>

#include "zolvane/cli/lineage/walk/edge_types.hpp"

namespace zv::lineage {

using States = uint64_t;
inline constexpr int kStates = 33;
inline constexpr States kAsIsPath = 1;

// The states of a path of one step.
inline States step(Kind k) {
    if (k == AS_IS) return 1;
    if (k == TRANSFORM) return 2;
    return States{1} << (1 + (1 << (k - FILTER)));
}

// The state of a path of state a followed by a path of state b.
constexpr int joined_state(int a, int b) {
    if (a == 0) return b;
    if (b == 0) return a;
    if (a == 1) return b;  // transform, then transform or clauses
    if (b == 1) return a;
    return 1 + ((a - 1) | (b - 1));
}

// The states of the paths made of a path of states x followed by a path of states y.
inline States compose(States x, States y) {
    static const auto table = [] {
        std::array<std::array<uint8_t, kStates>, kStates> t{};
        for (int a = 0; a < kStates; ++a)
            for (int b = 0; b < kStates; ++b) t[a][b] = static_cast<uint8_t>(joined_state(a, b));
        return t;
    }();
    if (x == kAsIsPath) return y;
    if (y == kAsIsPath) return x;
    States out = 0;
    for (States a = x; a; a &= a - 1)
        for (States b = y; b; b &= b - 1) out |= States{1} << table[__builtin_ctzll(a)][__builtin_ctzll(b)];
    return out;
}

// The edge kinds of a set of states, one bit per Kind.
inline uint8_t kinds_of(States s) {
    uint8_t kinds = 0;
    if (s & 1) kinds |= 1u << AS_IS;
    if (s & 2) kinds |= 1u << TRANSFORM;
    for (States c = s >> 2; c; c &= c - 1) kinds |= static_cast<uint8_t>((__builtin_ctzll(c) + 1) << FILTER);
    return kinds;
}

}  // namespace zv::lineage
