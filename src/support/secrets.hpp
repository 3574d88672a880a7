// Keeping a secret (a service token) out of messages, logs and tracebacks.
#pragma once

#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

// `text` with every occurrence of `secret` replaced by "***": as given and in its percent-encoded forms (as it
// stands in a URL). An empty secret hides nothing.
py::object redact(py::handle text, py::handle secret);

// Raises the error `e` holds again as a new error of the same type whose message has `secret` hidden. The
// original is dropped, not chained: its arguments and attributes may carry the secret.
[[noreturn]] void raise_redacted(py::error_already_set& e, py::handle secret);

}  // namespace zv
