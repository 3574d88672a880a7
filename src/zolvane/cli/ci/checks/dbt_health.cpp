// zolvane.cli.ci.checks.dbt_health: a project's dbt debug, deps, parse and docs generation, run in turn and
// stopped at the first step that fails.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zv {
namespace {

struct Step {
    const char* name;
    std::function<py::object(py::handle project)> run;
};

void body(py::dict g) {
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");

    def(g, "run_dbt_health_check", {arg_ann("dbt_project", g["DBTProject"])}, [](Args& a) -> py::object {
        py::object print = builtin("print");
        const Step steps[] = {
            {"debug", [](py::handle p) { return p.attr("run_dbt_command")(py::list(py::make_tuple("debug"))); }},
            {"deps", [](py::handle p) { return p.attr("run_dbt_command")(py::list(py::make_tuple("deps"))); }},
            {"parse", [](py::handle p) { return p.attr("dbt_parse")(); }},
            {"docs generate", [](py::handle p) { return p.attr("dbt_docs_generate")(); }},
        };
        for (const Step& step : steps) {
            std::string name = step.name;
            print("Running dbt " + name + "...");
            std::vector<py::object> triple = unpack(step.run(a[0]), 3);
            if (truthy(triple[2])) {
                print("\u2705 dbt " + name + " successful");
                print(triple[0]);
                continue;
            }
            print("\u274C dbt " + name + " failed");
            print(triple[0]);
            print(triple[1]);
            raise(PyExc_Exception, "dbt " + name + " failed");
        }
        return py::none();
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.checks.dbt_health", zv::body);
