// A copy of a model's tree qualified before the tree itself is, to learn what qualification will make of a part
// of it (the columns a star gives there), for the rewrites that run before qualification.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Qualifies `probe` in place as the preparation qualifies a model, but where a query names a column its source does
// not have, which another rewrite may give it later (a field of a struct UNNEST gives), or which the column walk
// reads through; false when qualification refuses it. `g`: the globals of `zolvane.cli.lineage.parse`; `schema`:
// the schema qualification reads.
bool qualify_probe(py::dict g, py::handle probe, py::handle schema, py::handle dialect);

}  // namespace zv::lineage
