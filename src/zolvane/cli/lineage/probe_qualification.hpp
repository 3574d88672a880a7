// A copy of a model's tree qualified before the tree itself is, to learn what qualification will make of a part
// of it (the columns a star gives there), for the rewrites that run before qualification.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Qualifies `probe` in place as the preparation qualifies a model; false when qualification refuses it. `g`: the
// globals of `zolvane.cli.lineage.parse`; `schema`: the schema qualification reads.
bool qualify_probe(py::dict g, py::handle probe, py::handle schema, py::handle dialect);

}  // namespace zv::lineage
