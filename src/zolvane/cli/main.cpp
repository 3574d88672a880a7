// zolvane.cli.main: the command-line application, its global --version flag and its commands. The commands are
// defined by group in cli/commands/; this body binds the module's globals in their order and registers the
// commands in the order of the command table.
#include <Python.h>

#include "support/builtins.hpp"
#include "support/lazy_imports.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/commands/commands.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv {
namespace {

// Context settings for the commands that pass arguments through to another tool: allow_extra_args
// keeps arguments the command does not declare, ignore_unknown_options keeps unknown options as
// plain arguments instead of failing, and allow_interspersed_args lets options and arguments mix.
// Each caller gets a fresh dict.
py::dict extra_args_settings() {
    py::dict settings;
    settings["allow_extra_args"] = true;
    settings["ignore_unknown_options"] = true;
    settings["allow_interspersed_args"] = true;
    return settings;
}

// True only when the module runs as the program (its `__name__` is "__main__") and not when it is
// imported. The check is made once before the globals are bound and once after the commands are
// registered.
bool run_as_program(py::dict g) { return py::str(g["__name__"]).equal(py::str("__main__")); }

void body(py::dict g) {
    // Run as the program, the program's stops entry is made first, before any module below is
    // imported.
    if (run_as_program(g)) stops::enter_program();
    g["json"] = py::module_::import("json");
    g["os"] = py::module_::import("os");
    py::object typing = py::module_::import("typing");
    g["List"] = typing.attr("List");
    g["Optional"] = typing.attr("Optional");
    g["typer"] = py::module_::import("typer");
    g["Annotated"] = import_from("typing_extensions", "Annotated");
    // The command signatures need the two enumerations now.
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    g["DBTVersion"] = import_from("zolvane.cli.dbt.dialect", "DBTVersion");
    // Every other collaborator is imported when a command first reads it, so a command loads only what it runs
    // (an editor's `lineage` call or `--version` never pays for pandas, PyGithub, posthog or the cloud client).
    lazy_imports(g, {
                        {"Posthog", "posthog"},
                        {"run_slim_ci", "zolvane.cli.ci.checks.slim_ci"},
                        {"CIConfig", "zolvane.cli.ci.github_bot"},
                        {"GithubCIBot", "zolvane.cli.ci.github_bot"},
                        {"BreakingChangesCheck", "zolvane.cli.ci.steps.breaking_changes"},
                        {"CostOptimizationCheck", "zolvane.cli.ci.steps.cost_optimization"},
                        {"SlimCICheck", "zolvane.cli.ci.steps.slim_ci"},
                        {"DBTError", "zolvane.cli.dbt.errors"},
                        {"delete_schema", "zolvane.cli.dbt.utils"},
                        {"setup_dbt", "zolvane.cli.lib.install"},
                        {"Logger", "zolvane.cli.lib.logger"},
                        {"get_lineage", "zolvane.cli.lineage.lineage"},
                        {"get_table_lineage_only", "zolvane.cli.lineage.parse"},
                        {"modify_yaml", "zolvane.cli.modify_yaml"},
                        {"query_preview_parallel", "zolvane.cli.preview.query"},
                        {"get_validation_parallel", "zolvane.cli.preview.validate"},
                        {"DBTProject", "zolvane.cli.project"},
                        {"DBTTransition", "zolvane.cli.transition"},
                        {"get_artifacts", "zolvane.cloud.artifacts"},
                        {"save_artifacts", "zolvane.cloud.artifacts"},
                        {"create_ci_workflow_run", "zolvane.cloud.workflows"},
                        {"create_refresh_artifacts_workflow_run", "zolvane.cloud.workflows"},
                    });
    // version_callback reads this through the globals each time it runs, rather than capturing it.
    g["__version__"] = "0.4.9";

    py::object typer = g["typer"];
    // Plain help: the framework's boxed layout cuts option names and choices to fit 80 columns.
    py::object app = typer.attr("Typer")(py::arg("pretty_exceptions_enable") = false,
                                         py::arg("rich_markup_mode") = py::none());
    // Bound by name because the last step of this body reads the app back from the globals.
    g["app"] = app;

    py::object bool_t = builtin("bool");
    // Typer calls this with the flag's value. False returns None, so parsing goes on. True echoes
    // "Zolvane CLI Version: 0.4.9" and raises typer.Exit, which ends the program before any
    // command runs.
    py::object version_callback = def(g, "version_callback", {arg_ann("value", bool_t)}, [g](Args& a) -> py::object {
        if (!truthy(a[0])) return py::none();
        py::object typer = global(g, "typer");
        typer.attr("echo")(py::str("Zolvane CLI Version: ") + py::str(global(g, "__version__")));
        py::object exit_type = typer.attr("Exit");
        raise(exit_type, exit_type());
    });
    // is_eager makes click handle --version before the other parameters, so `--version` is
    // answered even when the rest of the line would not parse.
    py::object version_flag = typer.attr("Option")(py::none(), "--version", py::arg("callback") = version_callback,
                                                   py::arg("is_eager") = true);
    // `callback()` returns a decorator. The decorated main runs before every command, and its only
    // work is the stops entry for a command; it is skipped when --version exits first.
    app.attr("callback")()(def(g, "main", {arg_ann("version", bool_t, version_flag)},
                               [](Args&) -> py::object {
                                   stops::enter_command();
                                   return py::none();
                               }));

    // Each define call binds its command functions into the globals under the names the
    // registration below looks up. All of them must run before any registration, or `g[name]`
    // fails.
    cli::Declarations decl{g};
    cli::define_lineage(g, decl);
    cli::define_validate(g, decl);
    cli::define_describe(g, decl);
    cli::define_preview(g, decl);
    cli::define_dbt_operations(g, decl);
    cli::define_write_yaml(g, decl);
    cli::define_dbt(g, decl);
    cli::define_install_dbt(g, decl);
    cli::define_ci(g, decl);
    cli::define_refresh(g, decl);
    cli::define_slim_ci(g, decl);

    // `command(...)` returns a decorator that registers a function under a name derived from the
    // function's name (docs_generate becomes docs-generate). The calls run in the order of the
    // command table.
    py::object command = app.attr("command");
    for (const char* name : {"lineage", "validate", "describe", "preview", "parse", "compile", "docs_generate"})
        command()(g[name]);
    command(py::arg("context_settings") = extra_args_settings())(g["get"]);
    command()(g["write_yaml"]);
    // With no help option of its own, a `--help` given to dbt is kept among the extra arguments
    // instead of being answered here.
    command(py::arg("context_settings") = extra_args_settings(), py::arg("add_help_option") = false)(g["dbt"]);
    for (const char* name : {"install_dbt", "ci", "refresh"}) command()(g[name]);
    command()(g["slim_ci"]);

    // Only a program run starts the app. An import just leaves `app` and the command functions in
    // the module.
    if (run_as_program(g)) stops::run_program(global(g, "app"));
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.main", zv::body);
