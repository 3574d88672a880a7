// zolvane.cli.transition: the before/after pair of dbt projects of one CI run: the main branch's stored
// artifacts and the pull request's working tree, with the working tree deferring to the main branch.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

// Fills the module namespace `g`: the imports go in first because the methods below read `os` and
// `DBTProject` through `global(g, ...)` when they run. Then the class DBTTransition is built.
void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["Optional"] = import_from("typing", "Optional");
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    g["DBTVersion"] = import_from("zolvane.cli.dbt.dialect", "DBTVersion");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");

    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object project_t = g["DBTProject"], opt_str = g["Optional"][str_t];

    ClassBuilder cls(g, "DBTTransition");
    py::dict fields;
    fields["before"] = project_t;
    fields["after"] = project_t;
    fields["defer"] = bool_t;
    // The class annotations name only `before`, `after` and `defer`. `deps` and
    // `prior_run_results_dir` act once in `__init__` and are not kept.
    cls.set("__annotations__", fields);

    cls.method("__init__",
               {arg("self"), arg_ann("before_project", project_t), arg_ann("after_project", project_t),
                arg("defer", py::bool_(true)), arg("deps", py::bool_(false)),
                arg_ann("prior_run_results_dir", opt_str, py::none())},
               [g](Args& a) -> py::object {
                   py::object self = a[0], before = a[1], after = a[2], prior_run_results_dir = a[5];
                   bool defer = truthy(a[3]), deps = truthy(a[4]);
                   self.attr("before") = before;
                   self.attr("after") = after;
                   // This stores the argument object as the caller passed it. The `defer` bool
                   // computed above only chooses the branch below.
                   self.attr("defer") = a[3];
                   // Packages of the working tree first; the outcome of `dbt deps` is not what decides the run.
                   if (deps) after.attr("run_dbt_command")(py::list(py::make_tuple("deps")));
                   // With deferral, the before project's manifest is mounted and the after
                   // project's deferral target is set to the before project's target directory. So
                   // the working tree resolves what it lacks from the main branch's artifacts.
                   if (defer) {
                       py::object exists = global(g, "os").attr("path").attr("exists");
                       // `dbt deps` runs for the before project only when its manifest file is
                       // missing and deps were asked for. For example, with defer=True, deps=False
                       // and no manifest, nothing is run and `mount_manifest` is still called.
                       if (!truthy(exists(before.attr("manifest_path"))) && deps)
                           before.attr("run_dbt_command")(py::list(py::make_tuple("deps")));
                       before.attr("mount_manifest")();
                       after.attr("deferral_target_path") = before.attr("target_path");
                   }
                   // Truthiness is the test, so both None and an empty string skip taking over
                   // earlier run results.
                   if (truthy(prior_run_results_dir)) {
                       // A fresh working tree has no target directory yet to take the results over into.
                       global(g, "os").attr("makedirs")(after.attr("target_path"), py::arg("exist_ok") = true);
                       after.attr("dump_run_results_from_dir")(prior_run_results_dir);
                   }
                   return py::none();
               });

    // Both projects share one dialect and version. The before project's root is the directory
    // holding `artifacts_dir_main`, and its target is that directory itself. For example,
    // "/ci/main/target" gives root "/ci/main".
    cls.classmethod("create_for_ci",
                    {arg("cls"), arg_ann("project_dir", str_t), arg_ann("target_dir", str_t),
                     arg_ann("artifacts_dir_main", str_t), arg_ann("dialect", g["DBTDialect"]),
                     arg_ann("version", g["DBTVersion"]), arg_ann("deps", bool_t, py::bool_(true)),
                     arg_ann("defer", bool_t, py::bool_(true)), arg_ann("artifacts_dir_last_run", opt_str, py::none())},
                    [g](Args& a) -> py::object {
                        py::object project = global(g, "DBTProject");
                        py::object artifacts_dir_main = a[3], dialect = a[4], version = a[5];
                        py::object before = project(
                            py::arg("dbt_root_path") = global(g, "os").attr("path").attr("dirname")(artifacts_dir_main),
                            py::arg("target_path") = artifacts_dir_main, py::arg("dialect") = dialect,
                            py::arg("version") = version);
                        py::object after = project(py::arg("dbt_root_path") = a[1], py::arg("target_path") = a[2],
                                                   py::arg("dialect") = dialect, py::arg("version") = version);
                        // `cls` is called, so a subclass gets an instance of itself. Here deps
                        // defaults to True, unlike `__init__`, where it defaults to False.
                        return a[0](py::arg("before_project") = before, py::arg("after_project") = after,
                                    py::arg("defer") = a[7], py::arg("deps") = a[6],
                                    py::arg("prior_run_results_dir") = a[8]);
                    });
    cls.finish();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.transition", zv::body);
