#include "zolvane/cli/lineage/walk/edge_types.hpp"

#include "support/pyfunc.hpp"

namespace zv::lineage {

Enabled::Enabled(py::handle filters) {
    bool all = !truthy(filters);
    auto on = [&](const char* name) {
        if (all) return true;
        int r = PySequence_Contains(filters.ptr(), py::str(name).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    kind[AS_IS] = on("as_is");
    kind[TRANSFORM] = on("transform");
    kind[FILTER] = kind[HAVING] = kind[QUALIFY] = on("filter");
    kind[GROUP_BY] = on("group_by");
    kind[JOIN_KEY] = on("join_key");
}

py::list kind_names(uint8_t kinds) {
    // One text per kind, made once: the output of a large project holds millions of these lists.
    static const auto texts = [] {
        std::array<PyObject*, N_KINDS> made{};
        for (int k = 0; k < N_KINDS; ++k) made[k] = PyUnicode_InternFromString(kEdgeTypeNames[k]);  // kept for good
        return made;
    }();
    py::list names;
    for (int k = 0; k < N_KINDS; ++k)
        if (kinds & (1u << k)) names.append(py::handle(texts[k]));
    return names;
}

}  // namespace zv::lineage
