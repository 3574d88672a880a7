// How a CI job tells the outcome of one of its dbt steps: "✅ dbt <step> successful" and dbt's output, or
// "❌ dbt <step> failed", dbt's output and its errors, after which the job stops with the exception
// "dbt <step> failed".
#pragma once

#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"

#include <functional>
#include <string>

namespace zv::ci {

// Where the lines go: the failure line to `failure`, dbt's errors to `errors`, every other line to `info`.
struct StepLines {
    std::function<void(py::handle)> info, failure, errors;
};

inline void report_dbt_step(const std::string& step, py::handle triple, const StepLines& lines) {
    std::vector<py::object> run = unpack(triple, 3);
    if (truthy(run[2])) {
        lines.info(py::str("\u2705 dbt " + step + " successful"));
        lines.info(run[0]);
        return;
    }
    lines.failure(py::str("\u274c dbt " + step + " failed"));
    lines.info(run[0]);
    lines.errors(run[1]);
    raise(PyExc_Exception, "dbt " + step + " failed");
}

}  // namespace zv::ci
