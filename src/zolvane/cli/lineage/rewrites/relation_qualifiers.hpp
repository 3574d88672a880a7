// A relation that a query reads without an alias is named in its columns by its own name: bare (`t.x` over
// `db.main.t`), with its schema (`main.t.x`) or whole (`db.main.t.x`), before a field of a struct column (`t.s.a`)
// and inside its star's REPLACE (`t.* REPLACE (t.y * 2 AS y)`), and the warehouses resolve each. Once the
// project's relation names are replaced, only the replaced identifier (`db_____main_____t`) names the relation, and
// qualification would find no source `t`: such qualifiers are written as that identifier before it runs.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// Rewrites in place each column of the parsed `tree` whose qualifier names, by its own name, a relation read
// without an alias where no source of the qualifier's name is in reach first: in the column's query, else in the
// queries it is nested in (a common table expression's body sees none of the query it serves). A query that reads
// two relations of that name leaves the column as it is, as the warehouse refuses it. A name without qualifier
// that names a relation its query reads, where `schema` (the schema qualification reads) lists the columns of every
// source of the query and none has a column of that name, is that relation read as a value (`select u from u`).
void name_relations_as_read(py::handle tree, py::handle schema);

// Whether `name`, a qualifier of one part as written (`t`, `dot.tbl`), names `source` (a node of a query's FROM
// clause) by its own name, as the query reads it without an alias.
bool names_unaliased_relation(py::handle source, py::handle name);

}  // namespace zv::lineage
