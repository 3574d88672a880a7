// zolvane.cli.ci.checks.dbt_health: a project's dbt debug, deps, parse and docs generation, run in turn and
// stopped at the first step that fails.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/ci/dbt_step.hpp"

#include <functional>
#include <string>

namespace zv {
namespace {

// One dbt step: its name, used in the printed and reported lines, and the call on the project that
// yields the (output, errors, success) triple that report_dbt_step unpacks.
struct Step {
    const char* name;
    std::function<py::object(py::handle project)> run;
};

void body(py::dict g) {
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");

    def(g, "run_dbt_health_check", {arg_ann("dbt_project", g["DBTProject"])}, [](Args& a) -> py::object {
        // Listed in execution order: a failed step makes report_dbt_step raise, which leaves the
        // loop, so a failed deps means parse and docs generate are never started.
        const Step steps[] = {
            {"debug", [](py::handle p) { return p.attr("run_dbt_command")(py::list(py::make_tuple("debug"))); }},
            {"deps", [](py::handle p) { return p.attr("run_dbt_command")(py::list(py::make_tuple("deps"))); }},
            {"parse", [](py::handle p) { return p.attr("dbt_parse")(); }},
            {"docs generate", [](py::handle p) { return p.attr("dbt_docs_generate")(); }},
        };
        py::object print = builtin("print");
        // Success lines, the failure line and dbt's errors all go to the same print, so every line
        // of the check ends up on standard output.
        auto say = [print](py::handle line) { print(line); };
        for (const Step& step : steps) {
            print("Running dbt " + std::string(step.name) + "...");
            ci::report_dbt_step(step.name, step.run(a[0]), {.info = say, .failure = say, .errors = say});
        }
        return py::none();
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.checks.dbt_health", zv::body);
