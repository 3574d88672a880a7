// Sources whose columns the catalog's schema does not list, as qualification and the optimizer meet them: a
// relation the catalog lacks, or a table function such as read_csv(...), whose columns nothing lists. `g` is the
// globals of `zolvane.cli.lineage.parse`.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// A column that qualification left without a table, in a query where exactly one source has columns the schema does
// not list, belongs to that source (sqlglot inferred this itself until it dropped `infer_schema`): a model reading
// a relation the catalog lacks keeps its lineage.
void attribute_to_unlisted_source(py::dict g, py::handle tree, py::handle schema, py::handle dialect);

// The stars that qualification left standing (SELECT * it could not expand): whether there is any, and whether
// one reads a relation the schema does not list. (Table functions, such as read_csv(...), and the queries made of
// them have columns nothing lists.)
struct StandingStars {
    bool any = false;
    bool over_unlisted_relation = false;
};
StandingStars standing_stars(py::dict g, py::handle tree, py::handle schema);

}  // namespace zv::lineage
