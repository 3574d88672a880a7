// DuckDB's UNNEST of a struct in a select list (`select x, unnest(s) from t`, s a STRUCT(a, b)): one column per
// field of the struct, named after it (an alias is not used); with `recursive := true`, lists are unnested first
// and the fields of the structs it holds give theirs. Left as it is, qualification names it as one column and
// refuses a reference to a field; the column walk would see one output.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Whether an SQL text may hold such an UNNEST, in any case: only then is its tree looked through.
bool mentions_unnest(py::handle sql);

// Writes each such UNNEST of `tree`, before qualification, as its fields (`s.a AS a, s.b AS b`), each computed
// from the struct as a struct's star's fields are (struct_stars.hpp). The struct's type is read from a qualified
// copy of the tree, its types annotated from `schema`; an UNNEST of a struct whose type is not known, or of a list
// that it does not unnest recursively, stays. `g`: the globals of `zolvane.cli.lineage.parse`.
void expand_struct_unnests(py::dict g, py::handle tree, py::handle schema, py::handle dialect);

}  // namespace zv::lineage
