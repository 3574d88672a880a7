// zolvane.cli.ci.steps.base: the base of every CI step. A step reports to its GitHub check run only through
// these operations, each of them one update of the check run.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

// One update of the step's check run with the given fields.
py::object edit_check_run(py::handle self, py::dict fields) {
    // The fields become keyword arguments to check_run.edit. register_check_run must have run
    // first, since None has no edit.
    self.attr("check_run").attr("edit")(**fields);
    return py::none();
}

void body(py::dict g) {
    g["Optional"] = import_from("typing", "Optional");
    g["GithubCheckConclusion"] = import_from("zolvane.cli.ci.github_models", "GithubCheckConclusion");
    g["GithubCheckStatus"] = import_from("zolvane.cli.ci.github_models", "GithubCheckStatus");
    py::object opt_str = g["Optional"][builtin("str")];

    ClassBuilder cls(g, "BaseCIStep");
    // title, summary, text and check_run all start as None until a check run is registered and
    // output is reported.
    cls.method("__init__", {arg("self"), arg("id"), arg("name")}, [](Args& a) -> py::object {
        py::object self = a[0];
        self.attr("id") = a[1];
        self.attr("name") = a[2];
        self.attr("title") = py::none();
        self.attr("summary") = py::none();
        self.attr("text") = py::none();
        self.attr("check_run") = py::none();
        return py::none();
    });
    cls.method("register_check_run", {arg("self"), arg("check_run")}, [](Args& a) -> py::object {
        a[0].attr("check_run") = a[1];
        return py::none();
    });
    // Subclasses must override run; the base raises NotImplementedError with no arguments.
    cls.method("run", {arg("self")}, [](Args&) -> py::object { raise(PyExc_NotImplementedError, py::tuple()); });

    // Status and conclusion are passed as the enumeration members; GitHub receives their texts.
    auto completed = [g](const char* conclusion) {
        // Each call makes a method body bound to one conclusion name. The member is looked up only
        // when the method runs.
        return [g, conclusion](Args& a) -> py::object {
            py::dict fields;
            fields["status"] = global(g, "GithubCheckStatus").attr("COMPLETED");
            fields["conclusion"] = global(g, "GithubCheckConclusion").attr(conclusion);
            return edit_check_run(a[0], fields);
        };
    };
    cls.method("on_success", {arg("self")}, completed("SUCCESS"));
    // Here the caller chooses the conclusion member; the placeholder steps pass SKIPPED.
    cls.method("on_complete", {arg("self"), arg_ann("conclusion", g["GithubCheckConclusion"])},
               [g](Args& a) -> py::object {
                   py::dict fields;
                   fields["status"] = global(g, "GithubCheckStatus").attr("COMPLETED");
                   fields["conclusion"] = a[1];
                   return edit_check_run(a[0], fields);
               });
    // Starting sends only the status, with no conclusion.
    cls.method("on_start", {arg("self")}, [g](Args& a) -> py::object {
        py::dict fields;
        fields["status"] = global(g, "GithubCheckStatus").attr("IN_PROGRESS");
        return edit_check_run(a[0], fields);
    });
    cls.method("on_fail", {arg("self")}, completed("FAILURE"));
    cls.method("update_github_check_output",
               {arg("self"), arg_ann("title", opt_str), arg_ann("summary", opt_str),
                arg_ann("text", opt_str, py::none())},
               [](Args& a) -> py::object {
                   py::object self = a[0], text = a[3];
                   self.attr("title") = a[1];
                   self.attr("summary") = a[2];
                   py::dict output;
                   output["title"] = a[1];
                   output["summary"] = a[2];
                   // A text of None or "" leaves self.text as it was and leaves "text" out of the
                   // output sent to GitHub.
                   if (truthy(text)) {
                       self.attr("text") = text;
                       output["text"] = text;
                   }
                   py::dict fields;
                   fields["output"] = output;
                   return edit_check_run(self, fields);
               });
    cls.finish();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.steps.base", zv::body);
