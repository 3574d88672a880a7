// The column list of a FROM item's alias renames the first columns of what it reads: `t AS tt(a, b)` names t's
// first two columns a and b and leaves the others their names, `LATERAL (SELECT t.x * 2) AS l(d)` names the
// subquery's first output d. Qualification qualifies the columns read through such an alias by the listed names
// (tt.a, l.d) and keeps the list on the alias (a derived table's list it writes into the subquery itself), so the
// walk reads each listed name at its position.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// The position of `name` in the column list of the alias of `source` (a Table, or a LATERAL), or -1.
long listed_position(py::handle source, py::handle name);

// The name of the column of what `source` reads, `columns` (its names in order, or None when they are not known),
// that `name` read through `source`'s alias stands for: `name` itself when the list does not hold it. Null when the
// list puts it past the last of the columns, or they are not known.
py::object column_under_alias(py::handle source, py::handle name, py::handle columns);

// The names `columns` (as above) as `source` gives them: the first ones renamed by its alias's list.
py::object renamed_by_alias(py::handle source, py::object columns);

}  // namespace zv::lineage
