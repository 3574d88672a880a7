// Whole-project lineage over worker processes: the models' SQL is read here, as `polyparse` reads it; the
// workers each prepare and walk a share of the models with the catalog schema and send back every model's error
// records and edges; the column graph is then built here in the serial road's order, so the result is the one
// that road gives. Runs of few models keep to the serial road and start no process; where one core or one worker
// is allowed, the same work runs in this process, one model after the other.
#pragma once

#include <optional>

#include "support/pyfunc.hpp"

namespace zv::lineage {

// The Lineage result of `get_lineage(proj, node_ids, predecessor_depth, successor_depth, lineage_filters,
// recompile_if_necessary)` (`a`, the call's arguments) computed over worker processes (in this process when
// fewer than two cores or workers are allowed), or nothing when the call takes the serial road: too few models,
// or a `polyparse` that a caller put in place of the module's own. `g`: the globals of `zolvane.cli.lineage.lineage`.
std::optional<py::object> lineage_over_workers(py::dict g, Args& a);

// The body of a worker process, given its connection to the parent.
void serve_lineage_worker(py::object connection);

}  // namespace zv::lineage
