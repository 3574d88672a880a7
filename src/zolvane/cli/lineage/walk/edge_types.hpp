// The kinds of column edges. Every edge of the column graph carries a list of them, and the `lineage` command's
// --filter chooses among them.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>

namespace zv {

inline constexpr std::array<const char*, 7> kEdgeTypeNames = {"as_is",   "transform", "filter",  "having",
                                                              "qualify", "group_by",  "join_key"};

namespace lineage {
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

// The "ntype" list of a set of kinds.
py::list kind_names(uint8_t kinds);

}  // namespace lineage
}  // namespace zv
