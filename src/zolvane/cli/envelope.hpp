// The result envelope: {"success", "stdout", "stderr"}, in this order. The commands print it as their one JSON
// line; the parallel preview operations return it.
#pragma once

#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"

namespace zv::cli {

inline py::dict envelope(py::handle success, py::handle out, py::handle err) {
    py::dict env;
    env["success"] = success;
    env["stdout"] = out;
    env["stderr"] = err;
    return env;
}

// The envelope of a dbt run triple (stdout, stderr, success).
inline py::dict run_envelope(py::handle triple) {
    std::vector<py::object> t = unpack(triple, 3);
    return envelope(t[2], t[0], t[1]);
}

// The envelope of a caught error: its message text in "stderr".
inline py::dict error_envelope(py::error_already_set& e) {
    return envelope(py::bool_(false), py::str(""), py::str(e.value()));
}

}  // namespace zv::cli
