// A deadline over whole requests of the cloud client. The client's own timeouts bound each wait for the network
// (connecting, one read), so a server that sends a byte now and then, in its headers or in its body, keeps a
// request going for ever; under a deadline the request ends when it comes, whatever it is waiting for.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cloud {
namespace py = pybind11;

// The clock that deadlines are read on, `time.monotonic`.
double monotonic();

// Runs `body` while every request that the cloud client sends from this thread is bounded by `deadline` (on the
// clock of `monotonic`): then a timer shuts the socket of each connection they opened, so that a wait on it (for
// the status line, the headers or the body) returns at once and the request or read fails.
py::object with_request_deadline(double deadline, const std::function<py::object()>& body);

// The (connect, read) timeout of a request sent now: connecting never waits past this thread's deadline.
py::tuple request_timeout(double connect_seconds, double read_seconds);

// Has the connections that `session` (a requests.Session) opens watched by this thread's deadline, if one runs.
void watch_connections(py::handle session);

}  // namespace zv::cloud
