// What a stop does to dbt running in this process besides interrupting it as Ctrl-C does: the queries of dbt's
// adapters are cancelled (a query keeps dbt waiting where no Python handler runs, and DuckDB, which looks for
// Ctrl-C itself, can go on after it with the part of a query it does not stop), and dbt's threads are given time
// to settle before the run returns (the interpreter ends daemon threads as it exits, and one cut inside a C++
// library, DuckDB closing a connection, aborts the whole process).
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace zv::cli {
namespace py = pybind11;

// Has what dbt's adapters run cancelled, as dbt does on Ctrl-C, on a thread of its own that takes the interpreter
// (callable from any thread, without it; requests while one runs are served by one more cancel). A cancel that
// fails leaves the query to end on its own.
void cancel_dbt_queries();
// Waits until no cancel runs.
void wait_for_cancels();

// Waits until the threads started since `before` (what `threading.enumerate()` gave then) have settled, or until
// `deadline`. A thread has settled once it has ended, or waits outside dbt's code where it waited a moment ago (an
// idle pool's worker, which nothing will cut).
void wait_for_dbt_threads(py::handle before, std::chrono::steady_clock::time_point deadline);

}  // namespace zv::cli
