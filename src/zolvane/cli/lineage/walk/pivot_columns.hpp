// PIVOT and UNPIVOT as column lineage reads them: each output column of a turn, and the columns of the source
// before the turn that it reads. UNPIVOT copies the values of the columns it turns into rows into its value
// columns, and its name columns hold column names; PIVOT computes each pivoted column from its aggregate, over the
// rows its ON columns select; every other column passes through, and PIVOT groups its rows by those.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace zv::lineage {
namespace py = pybind11;

struct PivotColumns {
    // Output name -> (kind of step as an int Kind, the source's columns it reads, the columns that filter it).
    py::dict outputs;
    py::set dropped;  // outputs that read no column (UNPIVOT's name columns); the others pass through
    // The source's columns it does not pass through, and the columns it makes, in order: the warehouse gives the
    // columns passed through, in the source's order, then those.
    py::set consumed;
    py::list made;
    bool named_by_values = false;  // PIVOT: the warehouse names the outputs after the values of the IN lists
    // PIVOT: every output is grouped by each column passed through. `grouping` names them where the turn knows
    // them (dynamic_pivot_columns); else they are the source's columns it does not consume.
    bool grouped = false;
    py::list grouping;
};

// Whether the output columns of a PIVOT or UNPIVOT of a FROM clause are known: UNPIVOT's when its IN lists name
// columns (not a COLUMNS(...) the preparation left as written); PIVOT's by its IN lists as sqlglot names them (not
// with a GROUP BY inside, whose grouping columns sqlglot's names leave out).
// Neither a chain of turns on one source nor columns renamed through the alias is followed.
bool pivot_followed(py::handle pivot);

// The columns of a followed PIVOT or UNPIVOT.
PivotColumns pivot_columns(py::handle pivot);

// A PIVOT statement whose ON columns name no values (PIVOT t ON c USING agg [GROUP BY ...]), over a relation: the
// data names its columns, and the catalog lists them (`catalog_columns`, in order). Its grouping columns are those
// of the GROUP BY, else every column of the relation (`catalog`: replaced relation name -> its columns) that it
// neither turns nor aggregates. Every output is in `outputs`, grouping columns reading themselves. Nothing when
// the statement is another one or what it needs is not known.
std::optional<PivotColumns> dynamic_pivot_columns(py::handle statement, py::handle catalog_columns,
                                                  py::handle catalog);

}  // namespace zv::lineage
