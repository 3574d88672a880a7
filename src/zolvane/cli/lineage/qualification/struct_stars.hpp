// DuckDB's star over a struct (`select x, s.* from t`, s a STRUCT(a, b)): the struct's fields as columns. sqlglot
// leaves it standing in DuckDB's SQL, and the optimizer refuses a model with a star it cannot expand.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Writes the struct stars of the qualified `tree` whose struct type is known (from `schema`, a sqlglot Schema)
// as the fields they select (`s.a AS a, s.b AS b`), as sqlglot does in the dialects where it expands them. Whether
// it wrote any. `g`: the globals of `zolvane.cli.lineage.parse`.
bool expand_struct_stars(py::dict g, py::handle tree, py::handle schema, py::handle dialect);

}  // namespace zv::lineage
