// How a request to stop ends a dbt run in this process: at once, as Ctrl-C ends dbt itself (dbt cancels its
// queries, writes its results and returns), except while a file of dbt's target folder is open for writing
// (manifest.json, run_results.json, partial_parse.msgpack, ...), which a stop would leave cut: that write is
// finished first.
// Each request also cancels the queries of dbt's adapters, as dbt does on Ctrl-C, from a thread of its own: a query
// keeps dbt waiting where no Python handler runs, and DuckDB, which looks for Ctrl-C itself, can wait on after it
// for the part of the query it does not stop.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "support/stop_requests.hpp"

namespace zv::cli {
namespace py = pybind11;

// Runs `body` with the requests to stop taken over; `body` runs dbt, whose files go to `target_path`, with
// `run_dbt`. Every request that came is raised again once `body` is over, whatever dbt returned.
void with_dbt_stoppable(py::handle target_path, const std::function<void(StopRequests&)>& body);

// Runs `invoke`, dbt's run, so that a request to stop interrupts it. After a stop, dbt's threads that are still at
// work settle before this returns (for 10 seconds at most; a second request ends the wait): one cut inside the
// warehouse's library as the interpreter exits could abort the whole process.
py::object run_dbt(StopRequests& requests, const std::function<py::object()>& invoke);

}  // namespace zv::cli
