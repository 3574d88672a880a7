/*
 * Renames repeated column names in two passes. The first pass only looks for a repeat, so a list
 * without one is returned as the same object. The second pass builds a new list in which each name
 * already seen gets the first free `_<n>` suffix.
 */
#include "zolvane/cli/lineage/sql/warehouse_names.hpp"

namespace zv::lineage {

py::list warehouse_names(py::list names) {
    py::set seen;
    bool repeated = false;
    for (py::handle name : names) {
        if (seen.contains(name)) {
            repeated = true;
            break;
        }
        seen.add(name);
    }
    if (!repeated) return names;
    seen = py::set();
    py::list named;
    for (py::handle name : names) {
        py::str given = py::reinterpret_borrow<py::str>(name);
        // The suffix is always formed from the original name and tried in order: `[x, x, x_1]`
        // gives `[x, x_1, x_1_1]`, because `x_1` is taken by the time the third name is read.
        for (size_t n = 1; seen.contains(given); ++n) given = py::str("{}_{}").format(name, n);
        seen.add(given);
        named.append(given);
    }
    return named;
}

}  // namespace zv::lineage
