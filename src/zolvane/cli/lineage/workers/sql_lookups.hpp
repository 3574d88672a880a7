// The lookups of the selected models' compiled SQL in an order of the caller's (the lineage over workers reads
// them in the lineage order, as it hands the models out), with what `polyparse`, which looks every one up first
// in manifest order, would give: the lookups' records in manifest order, and of lookups that fail, the first in
// manifest order, raised once every lookup before it has run.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "zolvane/cli/lineage/sql/project_sql.hpp"

namespace zv::lineage {
namespace py = pybind11;

class SqlLookups {
public:
    SqlLookups(py::handle proj, py::handle recompile_if_necessary, const ProjectNames& names);

    // The SQL of one relation name: each of its models (positions in `names.models`, in manifest order) is
    // looked up, and the last one's result is the relation's, as `polyparse` keeps it.
    py::object relation_sql(const std::vector<size_t>& models);

    // The records of the lookups so far, in manifest order.
    py::list records() const;

private:
    py::object look_up(size_t model);

    py::handle proj_, recompile_;
    const ProjectNames& names_;
    std::vector<bool> done_;
    std::vector<py::object> records_;  // per model, those of its lookup when it left any
};

}  // namespace zv::lineage
