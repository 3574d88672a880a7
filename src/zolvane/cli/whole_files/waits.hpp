// Every wait of a command for another process (a lock it holds, a file it writes) goes through here: it is seen
// (after about a second, one line on standard error names the process and says the command goes on by itself),
// and a stop ends it at once, as it ends any pause.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/types.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Asks `over()` until it returns true, `every` seconds apart. Once the wait has lasted about a second, writes the
// line `notice()` gives (asked then, so that it names who holds things up at that moment) on the command's
// standard error, once.
void wait_for_process(const std::function<bool()>& over, const std::function<py::str()>& notice, double every);

// "process 4242 (dbt run --select orders)", its command line as one line of text, token options hidden; "another
// process" for 0 (none known).
py::str process_named(pid_t pid);

// The line of a wait for the process `pid` (0: none known), which `doing` ("is writing /p/target/manifest.json").
py::str waiting_notice(pid_t pid, py::handle doing);

// Where this thread's notices go now: the stream of `notices_to`, or `sys.stderr`.
py::object notices_stream_now();

// Runs `body` with the notices of waits going to `stream`: the command's standard error, while dbt in this
// process has `sys.stderr` captured into what it returns.
py::object notices_to(py::handle stream, const std::function<py::object()>& body);

}  // namespace zv::cli
