// The placeholder CI steps (breaking changes, cost optimization) hold a place on the pull request for checks
// that are switched on in the cloud dashboard. They differ only in their texts and their wait.
#pragma once

#include "support/pyfunc.hpp"

#include <string>

namespace zv::ci {

struct PlaceholderStep {
    const char* class_name;
    const char* id;
    const char* name;
    const char* first_summary;
    int wait_seconds;
    const char* final_summary;
};

// Binds the module's imports and the step class into the module globals.
inline void define_placeholder_step(py::dict g, const PlaceholderStep& step) {
    g["time"] = py::module_::import("time");
    g["GithubCheckConclusion"] = import_from("zolvane.cli.ci.github_models", "GithubCheckConclusion");
    g["BaseCIStep"] = import_from("zolvane.cli.ci.steps.base", "BaseCIStep");

    ClassBuilder cls(g, step.class_name);
    // The wait is a class setting, so a caller (or a test) can shorten it.
    cls.set("wait_seconds", py::int_(step.wait_seconds));
    std::string id = step.id, name = step.name, first = step.first_summary, last = step.final_summary;
    cls.method("__init__", {arg("self")}, [g, id, name](Args& a) -> py::object {
        global(g, "BaseCIStep").attr("__init__")(a[0], py::arg("id") = id, py::arg("name") = name);
        return py::none();
    });
    cls.method("run", {arg("self")}, [g, name, first, last](Args& a) -> py::object {
        py::object self = a[0];
        self.attr("on_start")();
        self.attr("update_github_check_output")(py::arg("title") = name, py::arg("summary") = first);
        global(g, "time").attr("sleep")(self.attr("wait_seconds"));
        self.attr("update_github_check_output")(py::arg("title") = name, py::arg("summary") = last);
        self.attr("on_complete")(py::arg("conclusion") = global(g, "GithubCheckConclusion").attr("SKIPPED"));
        return py::none();
    });
    cls.finish(py::make_tuple(g["BaseCIStep"]));
}

}  // namespace zv::ci
