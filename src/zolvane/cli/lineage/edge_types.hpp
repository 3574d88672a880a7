// The kinds of column edges. Every edge of the column graph carries a list of them, and the `lineage` command's
// --filter chooses among them.
#pragma once

#include <array>

namespace zv {

inline constexpr std::array<const char*, 7> kEdgeTypeNames = {"as_is",   "transform", "filter",  "having",
                                                              "qualify", "group_by",  "join_key"};

}  // namespace zv
