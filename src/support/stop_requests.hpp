// Requests to stop (Ctrl-C, SIGTERM, a worker pool's SIGUSR1) during a long call into a library that stops on a
// KeyboardInterrupt, as dbt does: the call is interrupted at once, even while it waits inside a call that no
// Python handler can reach (a warehouse query), and every request is raised again once the call is over.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

#include "support/held_signals.hpp"

namespace zv {
namespace py = pybind11;

class StopRequests {
public:
    // Takes the requests over from their Python handlers (StopHandlers): each that arrives is noted, and only
    // inside `interrupting` does it interrupt anything. `must_finish(frame)` tells whether the main thread, at
    // `frame`, is in a step that must not be cut (it is interrupted as soon as that step is over); an import is
    // one such step everywhere. `on_request`
    // is called, on a thread of its own, at each request inside `interrupting`: it cuts short what the call may
    // wait for where no Python handler reaches it (a warehouse query); it must not raise.
    StopRequests(std::function<bool(py::handle frame)> must_finish, py::object on_request);

    // Runs `call` so that a request to stop interrupts it with KeyboardInterrupt; after a request that came
    // before, `call` is not run and KeyboardInterrupt is raised at once.
    py::object interrupting(const std::function<py::object()>& call);

    // Whether a request to stop has come.
    bool stopped() const { return py::len(arrived_) > 0; }

    // Inside `interrupting`, once what a request was to interrupt is over: an interrupt that still waits for a
    // step to finish is no longer raised; a new request interrupts at once.
    void drop_deferred_interrupt();

    // Gives the requests back to their handlers and raises again each signal that came.
    void finish();

    struct State;

private:
    std::shared_ptr<State> state_;
    py::list arrived_;
    std::unique_ptr<StopHandlers> handlers_;
};

// Runs `body` with the requests to stop taken over by StopRequests, finished on every path. On a thread other
// than the main one, where Python runs no handler, a request is not seen: `interrupting` just runs its call.
void with_stop_requests(std::function<bool(py::handle frame)> must_finish, py::object on_request,
                        const std::function<void(StopRequests&)>& body);

}  // namespace zv
