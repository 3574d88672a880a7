// The check-run output that says a CI step failed: the step's name followed by " failed" as title, and the
// text (dbt's output, or an error's message) in a code fence as both summary and text.
#pragma once

#include "support/pyfunc.hpp"

namespace zv::ci {

inline void report_failure(py::handle step, py::handle text) {
    py::object fenced = py::str("```") + py::str(text) + py::str("```");
    step.attr("update_github_check_output")(py::arg("title") = py::str(step.attr("name")) + py::str(" failed"),
                                            py::arg("summary") = fenced, py::arg("text") = fenced);
}

}  // namespace zv::ci
