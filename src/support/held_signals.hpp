// Code that must not be cut in two by Ctrl-C or a request to stop: a child process started but not yet recorded
// would be left behind, unreaped; a file that dbt rewrites in place would be left cut.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv {
namespace py = pybind11;

// Whether this is the interpreter's main thread, the one thread on which Python runs signal handlers and lets
// them be set.
bool on_main_thread();

// Runs `body` with the Python handlers of the requests to stop held back: SIGINT, SIGTERM, and SIGUSR1 (how a
// worker pool asks its worker to stop). A signal that arrives meanwhile is handed to `on_arrival`, when one is
// given (it must not raise), and raised again once `body` is over, with the handlers back in place. Python runs
// handlers on the main thread only, so on another thread `body` just runs; a signal without a Python handler is
// left alone.
void with_signals_held(const std::function<void()>& body,
                       const std::function<void(py::handle signum)>& on_arrival = nullptr);

}  // namespace zv
