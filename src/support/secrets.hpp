// Keeping a secret (a service token) out of messages, logs and tracebacks.
#pragma once

#include "support/with_block.hpp"

#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

// `text` with every occurrence of `secret` replaced by "***": as given and in its percent-encoded forms (as it
// stands in a URL). An empty secret hides nothing.
py::object redact(py::handle text, py::handle secret);

// `redact` of a text cut short of what it quotes: a start of `secret` (in any of its forms) at its end, all that
// the cut left of it, goes too.
py::object redact_cut(py::handle text, py::handle secret);

// Raises the error `e` holds again as a new error of the same type whose message has `secret` hidden. The
// original is dropped, not chained: its arguments and attributes may carry the secret.
[[noreturn]] void raise_redacted(py::error_already_set& e, py::handle secret);

// The command line `argv` (a list of texts) with the value of every token option ("--token", "--github-token",
// "--token=...") shown as "***".
py::list redacted_argv(py::handle argv);

// Runs `body()` while `sys.argv` shows no token: what a library records of the command line (dbt writes it into
// its artifacts and logs) holds no secret. `sys.argv` is put back on every path.
template <class Body>
py::object with_argv_redacted(Body&& body) {
    py::object sys = py::module_::import("sys");
    py::object saved = sys.attr("argv");
    sys.attr("argv") = redacted_argv(saved);
    return try_finally(body, [&] { sys.attr("argv") = saved; });
}

}  // namespace zv
