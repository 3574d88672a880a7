// zolvane.cli.ci.steps.slim_ci: the CI step that builds and tests the pull request in its CI schema and reports
// the outcome as its check run and as the pull-request comment.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/ci/failure_output.hpp"

#include <vector>

namespace zv {
namespace {

// The bytes of the run results file, or None when there is none.
py::object file_bytes(py::dict g, py::handle path) {
    if (!truthy(global(g, "os").attr("path").attr("exists")(path))) return py::none();
    return read_bytes(path);
}

// The step's verdict rests on run results that this build wrote. The after project may hold the results of an
// earlier run (copied there for `dbt retry`); when the build leaves that file as it was, it wrote none.
void run_and_report(py::dict g, py::object self, py::object transition, py::object ci_schema, py::object retry,
                    py::object create_comment) {
    py::object after = transition.attr("after");
    py::object earlier = file_bytes(g, after.attr("run_results_path"));
    std::vector<py::object> triple =
        unpack(global(g, "run_slim_ci")(transition, py::arg("ci_schema") = ci_schema, py::arg("retry") = retry), 3);
    py::object stdout_text = triple[0];
    bool dbt_success = truthy(triple[2]);
    py::object written = file_bytes(g, after.attr("run_results_path"));
    bool fresh = !written.is_none() && (earlier.is_none() || !written.equal(earlier));
    if (fresh && truthy(after.attr("get_run_results")())) {
        py::object summary = global(g, "get_slim_ci_summary")(transition, py::arg("dbt_success") = dbt_success);
        self.attr("update_github_check_output")(py::arg("title") = "Slim CI", py::arg("summary") = summary);
        create_comment(py::str("Slim CI Results:\n") + summary);
        if (dbt_success && truthy(global(g, "get_slim_ci_success")(transition))) {
            self.attr("on_success")();
            return;
        }
    }
    ci::report_failure(self, stdout_text);
    self.attr("on_fail")();
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["run_slim_ci"] = import_from("zolvane.cli.ci.checks.slim_ci", "run_slim_ci");
    g["get_slim_ci_success"] = import_from("zolvane.cli.ci.checks.slim_ci", "get_slim_ci_success");
    g["get_slim_ci_summary"] = import_from("zolvane.cli.ci.checks.slim_ci", "get_slim_ci_summary");
    g["BaseCIStep"] = import_from("zolvane.cli.ci.steps.base", "BaseCIStep");

    ClassBuilder cls(g, "SlimCICheck");
    cls.method("__init__", {arg("self")}, [g](Args& a) -> py::object {
        global(g, "BaseCIStep").attr("__init__")(a[0], py::arg("id") = "slim_ci", py::arg("name") = "Slim CI");
        return py::none();
    });
    cls.method("run", {arg("self"), arg("transition"), arg("ci_schema"), arg("retry"), arg("create_comment")},
               [g](Args& a) -> py::object {
                   py::object self = a[0];
                   self.attr("on_start")();
                   try {
                       run_and_report(g, self, a[1], a[2], a[3], a[4]);
                   } catch (py::error_already_set& e) {
                       if (!e.matches(PyExc_Exception)) throw;
                       self.attr("on_fail")();
                       ci::report_failure(self, e.value());
                       throw;
                   }
                   return py::none();
               });
    cls.finish(py::make_tuple(g["BaseCIStep"]));
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.steps.slim_ci", zv::body);
