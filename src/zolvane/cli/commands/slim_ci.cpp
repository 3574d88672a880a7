// The `slim-ci` command: the slim CI build of a pull request, once: the main branch's artifacts against the
// working tree, built in the schema the caller names; dbt's run triple is the envelope.
#include "zolvane/cli/commands/commands.hpp"

#include "zolvane/cli/dbt/arguments/identifiers.hpp"

namespace zv::cli {

void define_slim_ci(py::dict g, const Declarations& d) {
    std::vector<Param> params = {d.option("project_dir", d.str_t), d.option("target_dir", d.str_t),
                                 d.option("artifacts_dir_main", d.str_t), d.option("dialect", g["DBTDialect"]),
                                 d.option("version", g["DBTVersion"]), d.option("pr_id", d.str_t),
                                 d.option("retry", d.bool_t, py::bool_(false)),
                                 d.option("artifacts_dir_last_run", d.optional_str(), py::none())};
    def(g, "slim_ci", params, [g](Args& a) -> py::object {
        // The id becomes the schema dbt creates: one that could end its identifier is a usage error, before
        // anything runs.
        py::object refusal = dbt::schema_name_refusal(a[5], a[3]);
        if (refusal) {
            py::object click = py::module_::import("click");
            raise(click.attr("BadParameter"),
                  click.attr("BadParameter")(refusal, py::arg("ctx") = click.attr("get_current_context")(),
                                             py::arg("param_hint") = "'--pr-id'"));
        }
        py::object transition = global(g, "DBTTransition")
                                    .attr("create_for_ci")(py::arg("project_dir") = a[0], py::arg("target_dir") = a[1],
                                                           py::arg("artifacts_dir_main") = a[2],
                                                           py::arg("dialect") = a[3], py::arg("version") = a[4],
                                                           py::arg("artifacts_dir_last_run") = a[7],
                                                           py::arg("deps") = false);
        print_json(g, run_envelope(global(g, "run_slim_ci")(transition, py::arg("ci_schema") = a[5],
                                                             py::arg("retry") = a[6])));
        return py::none();
    });
}

}  // namespace zv::cli
