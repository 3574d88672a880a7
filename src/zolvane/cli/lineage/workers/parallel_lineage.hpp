// Whole-project lineage over worker processes: the workers get the catalog schema, then each model as soon as
// its SQL is read here (in the lineage order, with the records `polyparse` would give); each prepares and walks
// its share of the models and sends back every model's error records and edges; the column graph grows here in
// the serial road's order while they work, so the result is the one that road gives and little is left once the
// last model is in. Runs of few models keep to the serial road and start no process; where one core or one
// worker is allowed, the same work runs in this process, one model after the other. The `lineage` command starts
// the workers before it reads the project.
#pragma once

#include <functional>
#include <optional>

#include "support/pyfunc.hpp"

namespace zv::lineage {

// The Lineage result of `get_lineage(proj, node_ids, predecessor_depth, successor_depth, lineage_filters,
// recompile_if_necessary)` (`a`, the call's arguments) computed over worker processes (in this process when
// fewer than two cores or workers are allowed), or nothing when the call takes the serial road: too few models,
// or a `polyparse` that a caller put in place of the module's own. `g`: the globals of `zolvane.cli.lineage.lineage`.
std::optional<py::object> lineage_over_workers(py::dict g, Args& a);

// Runs `body`, the `lineage` command, while the worker processes for the lineage of `node_ids` start, when there
// are enough of them for the workers' road: the lineage the body computes on this thread takes them. Once the
// body is done (its output written) they are waited for, killed if it failed. `node_ids` None: no column lineage,
// no workers.
py::object with_early_workers(py::handle node_ids, const std::function<py::object()>& body);

// The body of a worker process, given its connection to the parent.
void serve_lineage_worker(py::object connection);

}  // namespace zv::lineage
