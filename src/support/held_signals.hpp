// Code that must not be cut in two by Ctrl-C or a request to stop: a child process started but not yet recorded
// would be left behind, unreaped; a worker's start data half written would make it fail with a traceback.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zv {
namespace py = pybind11;

// Whether this is the interpreter's main thread, the one thread on which Python runs signal handlers and lets
// them be set.
bool on_main_thread();

// The Python handlers of the requests to stop: SIGINT, SIGTERM, and SIGUSR1 (how a worker pool asks its worker
// to stop), each that has a handler set from Python (SIG_DFL and SIG_IGN are left alone), replaced by
// `stand_in` from construction until `restore`. On a thread other than the main one nothing is replaced.
class StopHandlers {
public:
    explicit StopHandlers(py::handle stand_in);
    // The signals whose handler was replaced.
    std::vector<py::object> signals() const;
    // Puts the handlers back, then raises again, in order, each signal that `arrived` lists. Setting a handler
    // first runs the handlers of signals pending by then: every handler is put back all the same, and the first
    // error that one of them raises passes on instead.
    void restore(py::handle arrived);

private:
    py::object signal_;
    std::vector<std::pair<py::object, py::object>> held_;  // signal number, its handler
};

// Holds back the requests to stop from construction until `release`: a signal that arrives meanwhile is handed
// to `on_arrival`, when one is given (it must not raise), and raised again by `release`, with the handlers back
// in place. With `for_children`, SIGINT is also blocked in this thread meanwhile, so that a process started here
// inherits it blocked: a terminal's Ctrl-C, which reaches the whole process group, cannot interrupt a worker
// before the worker sets SIGINT aside (Python still takes note of one sent to this process).
class SignalHold {
public:
    explicit SignalHold(const std::function<void(py::handle signum)>& on_arrival = nullptr, bool for_children = false);
    void release();

private:
    py::list arrived_;
    // Someone may keep the handler beyond the hold (signal.getsignal); `on_arrival` is only called during it.
    std::shared_ptr<std::function<void(py::handle)>> during_;
    std::unique_ptr<StopHandlers> handlers_;
    py::object former_mask_;  // None unless SIGINT was blocked here
};

// Runs `body` inside a SignalHold. Python runs handlers on the main thread only, so on another thread `body`
// just runs.
void with_signals_held(const std::function<void()>& body,
                       const std::function<void(py::handle signum)>& on_arrival = nullptr);

// The same for a body that starts worker processes: they inherit SIGINT blocked (SignalHold's `for_children`).
void with_workers_starting(const std::function<void()>& body);

}  // namespace zv
