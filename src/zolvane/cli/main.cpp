// zolvane.cli.main: the command-line application, its global --version flag and its commands.
//
// typer reads every command from the signature of its function (names, `Annotated` types, defaults), so the
// functions below are declared exactly as a Python module would declare them.
#include <Python.h>

#include <string>
#include <vector>

#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/lineage/edge_types.hpp"

namespace zv {
namespace {

// The usage event must never hold a command up: one request, bounded in time, and a bounded wait for it.
constexpr double kAnalyticsTimeoutSeconds = 3.0;

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// One JSON line on the Python standard output.
void print_json(py::dict g, py::handle obj) { builtin("print")(global(g, "json").attr("dumps")(obj)); }

py::dict envelope(py::handle success, py::handle out, py::handle err) {
    py::dict env;
    env["success"] = success;
    env["stdout"] = out;
    env["stderr"] = err;
    return env;
}

// The envelope of a caught error: its message text in `stderr`.
py::dict error_envelope(py::error_already_set& e) { return envelope(py::bool_(false), py::str(""), py::str(e.value())); }

// The result envelope of a run triple (stdout, stderr, success).
py::dict run_envelope(py::handle triple) {
    std::vector<py::object> t = unpack(triple, 3);
    return envelope(t[2], t[0], t[1]);
}

// The project options, in the order every command declares them, as the project's keywords.
py::dict project_kwargs(const Args& a, size_t first) {
    py::dict kw;
    kw["dbt_root_path"] = a[first];
    kw["target_path"] = a[first + 1];
    kw["dialect"] = a[first + 2];
    kw["version"] = a[first + 3];
    return kw;
}

// The usage event goes to the analytics service named by the settings; without a key nothing is sent.
void capture_usage_event(py::dict g, const char* event) {
    py::object environ = global(g, "os").attr("environ");
    py::object distinct_id = py::str("cli_license:") + environ.attr("get")("ZOLVANE_KEY", "NA");
    py::object api_key = environ.attr("get")("ZOLVANE_ANALYTICS_API_KEY");
    if (!truthy(api_key)) return;
    py::object client = global(g, "Posthog")(api_key, py::arg("host") = environ.attr("get")("ZOLVANE_ANALYTICS_HOST"),
                                             py::arg("timeout") = kAnalyticsTimeoutSeconds, py::arg("max_retries") = 0);
    client.attr("capture")(distinct_id, event);
    // The client's flush waits for its queue without a limit: wait for it from a daemon thread, bounded.
    py::object flusher = py::module_::import("threading")
                             .attr("Thread")(py::arg("target") = client.attr("flush"), py::arg("daemon") = true);
    flusher.attr("start")();
    flusher.attr("join")(kAnalyticsTimeoutSeconds);
}

// Column lineage read in another warehouse's dialect matches none of the project's relations and comes back
// empty, so a dialect that is not the adapter type dbt parsed the project with is refused.
void check_dialect_matches_adapter(py::handle proj) {
    py::object adapter_type = proj.attr("manifest").attr("get")("metadata", py::dict()).attr("get")("adapter_type");
    py::object dialect = proj.attr("dialect");
    if (adapter_type.is_none() || dialect.equal(adapter_type)) return;
    raise(PyExc_ValueError, py::str("Dialect {} does not match the adapter type {} of the project's profile target: "
                                    "pass --dialect {}")
                                .format(dialect.attr("value"), adapter_type, adapter_type));
}

// The error dicts of the requested ids that the manifest holds neither as a node nor as a source, one per id.
py::list unknown_node_errors(py::handle proj, py::handle node_ids) {
    py::object manifest = proj.attr("manifest");
    py::object nodes = manifest["nodes"], sources = manifest.attr("get")("sources", py::dict());
    py::object error = import_from("zolvane.cli.lib.errors", "ZolvaneCliError");
    py::object not_found = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType").attr("FILE_NOT_FOUND");
    py::list errors;
    py::set seen;
    for (py::handle id : node_ids) {
        if (nodes.contains(id) || sources.contains(id) || seen.contains(id)) continue;
        seen.add(id);
        errors.append(error(py::arg("node_id") = id, py::arg("type") = not_found,
                            py::arg("msg") = py::str("Node not found: ") + py::str(id),
                            py::arg("dialect") = proj.attr("dialect"))
                          .attr("to_dict")());
    }
    return errors;
}

// Declarations of the command parameters, as typer reads them.
struct Declarations {
    py::dict g;
    py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool");

    py::object typer() const { return g["typer"]; }
    py::object annotated(py::handle type, py::handle marker) const {
        return g["Annotated"][py::make_tuple(type, marker)];
    }
    py::object list_of_str() const { return g["List"][str_t]; }
    py::object optional_str() const { return g["Optional"][str_t]; }
    Param option(const char* name, py::handle type) const {
        return arg_ann(name, annotated(type, typer().attr("Option")()));
    }
    Param option(const char* name, py::handle type, py::object default_value) const {
        return arg_ann(name, annotated(type, typer().attr("Option")()), std::move(default_value));
    }
    // A node selection depth: a whole number of levels, so never negative.
    Param depth(const char* name, int default_value) const {
        return arg_ann(name, annotated(int_t, typer().attr("Option")(py::arg("min") = 0)), py::int_(default_value));
    }
    // The column edge kinds to build, each one of the known kinds (which the help lists).
    Param edge_kinds(const char* name) const {
        py::list kinds;
        for (const char* kind : kEdgeTypeNames) kinds.append(kind);
        py::object choice = py::module_::import("click").attr("Choice")(kinds);
        return arg_ann(name, annotated(list_of_str(), typer().attr("Option")(py::arg("click_type") = choice)),
                       py::list());
    }
    Param node_id(const char* help) const {
        return arg_ann("node_id", annotated(list_of_str(), typer().attr("Argument")(py::arg("help") = help)));
    }
    Param ctx() const { return arg_ann("ctx", typer().attr("Context")); }
    std::vector<Param> project() const {
        return {option("project_dir", str_t), option("target_dir", str_t), option("dialect", g["DBTDialect"]),
                option("version", g["DBTVersion"])};
    }
};

std::vector<Param> concat(std::vector<Param> head, const std::vector<Param>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

py::dict extra_args_settings() {
    py::dict settings;
    settings["allow_extra_args"] = true;
    settings["ignore_unknown_options"] = true;
    settings["allow_interspersed_args"] = true;
    return settings;
}

void define_lineage(py::dict g, const Declarations& d) {
    std::vector<Param> params = concat({d.node_id("The node(s) to get lineage for")}, d.project());
    params.push_back(d.depth("predecessor_depth", 1));
    params.push_back(d.depth("successor_depth", 1));
    params.push_back(d.edge_kinds("filter"));
    params.push_back(d.option("table_only", d.bool_t, py::bool_(false)));
    def(g, "lineage", params, [g](Args& a) -> py::object {
        py::object node_id = a[0], predecessor_depth = a[5], successor_depth = a[6], filter = a[7];
        bool table_only = truthy(a[8]);
        capture_usage_event(g, "zolvane_cli.lineage");
        py::dict kw = project_kwargs(a, 1);
        kw["manifest_req"] = true;
        kw["catalog_req"] = true;
        py::object proj = global(g, "DBTProject")(**kw);
        try {
            // Table lineage reads no SQL, so only column lineage depends on the dialect.
            if (!table_only) check_dialect_matches_adapter(proj);
            py::list errors = unknown_node_errors(proj, node_id);
            py::object result;
            if (table_only) {
                result = global(g, "get_table_lineage_only")(proj, node_id, predecessor_depth - py::int_(1),
                                                             successor_depth);
            } else {
                py::object depth = builtin("max")(predecessor_depth - py::int_(1), 0);
                result = global(g, "get_lineage")(proj, node_id, depth, successor_depth, filter);
            }
            std::vector<py::object> r = unpack(result, 4);
            for (py::handle error : r[2]) errors.append(error.attr("to_dict")());
            py::dict out;
            out["original_file_paths"] = r[3];
            out["lineage"] = r[0];
            out["table_lineage"] = r[1];
            out["errors"] = errors;
            print_json(g, envelope(py::bool_(true), out, py::str("")));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            print_json(g, error_envelope(e));
        }
        return py::none();
    });
}

void define_describe(py::dict g, const Declarations& d) {
    std::vector<Param> params = concat({d.node_id("The node(s) to validate")}, d.project());
    params.push_back(d.option("update", d.bool_t, py::bool_(true)));
    params.push_back(d.option("deferral_target_dir", d.optional_str(), py::none()));
    def(g, "describe", params, [g](Args& a) -> py::object {
        // Loaded by this command alone: the worker-pool path and its imports stay out of every other command.
        py::object describe_parallel = import_from("zolvane.cli.preview.describe", "describe_parallel");
        py::object node_id = a[0], update = a[5], deferral = a[6];
        py::dict kw = project_kwargs(a, 1);
        kw["deferral_target_path"] = deferral;
        py::object proj = global(g, "DBTProject")(**kw);
        try {
            py::object env = describe_parallel(proj, node_id, py::arg("update") = update,
                                               py::arg("defer") = py::bool_(truthy(deferral)));
            env = global(g, "DBTError").attr("adj_dbt_output")(py::arg("success") = env["success"],
                                                                py::arg("stdout") = env["stdout"],
                                                                py::arg("stderr") = env["stderr"]);
            print_json(g, env);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            print_json(g, error_envelope(e));
        }
        return py::none();
    });
}

void define_dbt_operations(py::dict g, const Declarations& d) {
    def(g, "parse", d.project(), [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 0));
        print_json(g, run_envelope(proj.attr("dbt_parse")()));
        return py::none();
    });

    std::vector<Param> compile_params = concat({d.node_id("The node(s) to preview")}, d.project());
    compile_params.push_back(d.depth("predecessor_depth", 0));
    compile_params.push_back(d.depth("successor_depth", 0));
    compile_params.push_back(d.option("deferral_target_dir", d.optional_str(), py::none()));
    def(g, "compile", compile_params, [g](Args& a) -> py::object {
        py::object node_id = a[0], predecessor_depth = a[5], successor_depth = a[6], deferral = a[7];
        py::object zero = py::int_(0);
        bool manifest_req = py::len(node_id) > 1 || predecessor_depth > zero || successor_depth > zero;
        py::dict kw = project_kwargs(a, 1);
        kw["deferral_target_path"] = deferral;
        kw["manifest_req"] = manifest_req;
        py::object proj = global(g, "DBTProject")(**kw);
        bool defer = truthy(deferral);  // None and the empty text do not defer
        print_json(g, run_envelope(proj.attr("dbt_compile")(node_id, py::arg("predecessor_depth") = predecessor_depth,
                                                              py::arg("successor_depth") = successor_depth,
                                                              py::arg("defer") = defer)));
        return py::none();
    });

    def(g, "docs_generate", d.project(), [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 0));
        print_json(g, run_envelope(proj.attr("dbt_docs_generate")()));
        return py::none();
    });

    def(g, "get", concat({d.ctx()}, d.project()), [g](Args& a) -> py::object {
        py::object ctx = a[0], words = ctx.attr("args");
        if (py::len(words) == 0) {
            py::object usage_error = py::module_::import("click").attr("UsageError");
            raise(usage_error, usage_error("Missing key: dialect or version.", ctx));
        }
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 1));
        py::object key = words[py::int_(0)];
        py::dict env;
        if (key.equal(py::str("dialect")))
            env = envelope(py::bool_(true), proj.attr("dialect").attr("value"), py::str(""));
        else if (key.equal(py::str("version")))
            env = envelope(py::bool_(true), proj.attr("version").attr("value"), py::str(""));
        else
            env = envelope(py::bool_(false), py::str(""), py::str("Unknown key ") + key);
        print_json(g, env);
        return py::none();
    });

    std::vector<Param> dbt_params = concat({d.ctx()}, d.project());
    dbt_params.push_back(d.option("force_terminal", d.bool_t, py::bool_(true)));
    def(g, "dbt", dbt_params, [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 1));
        py::dict env;
        try {
            env = run_envelope(proj.attr("run_dbt_command")(a[0].attr("args"), py::arg("force_terminal") = a[5]));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            print_json(g, error_envelope(e));
            return py::none();
        }
        print_json(g, env);
        return py::none();
    });
}

// The slim CI build of a pull request, once: the main branch's artifacts against the working tree, built in the
// schema the caller names; dbt's run triple is the envelope.
void define_slim_ci(py::dict g, const Declarations& d) {
    std::vector<Param> params = {d.option("project_dir", d.str_t), d.option("target_dir", d.str_t),
                                 d.option("artifacts_dir_main", d.str_t), d.option("dialect", g["DBTDialect"]),
                                 d.option("version", g["DBTVersion"]), d.option("pr_id", d.str_t),
                                 d.option("retry", d.bool_t, py::bool_(false)),
                                 d.option("artifacts_dir_last_run", d.optional_str(), py::none())};
    def(g, "slim_ci", params, [g](Args& a) -> py::object {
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

void body(py::dict g) {
    g["json"] = py::module_::import("json");
    g["os"] = py::module_::import("os");
    py::object typing = py::module_::import("typing");
    g["List"] = typing.attr("List");
    g["Optional"] = typing.attr("Optional");
    g["typer"] = py::module_::import("typer");
    g["Posthog"] = import_from("posthog", "Posthog");
    g["Annotated"] = import_from("typing_extensions", "Annotated");
    g["run_slim_ci"] = import_from("zolvane.cli.ci.checks.slim_ci", "run_slim_ci");
    g["CIConfig"] = import_from("zolvane.cli.ci.github_bot", "CIConfig");
    g["GithubCIBot"] = import_from("zolvane.cli.ci.github_bot", "GithubCIBot");
    g["BreakingChangesCheck"] = import_from("zolvane.cli.ci.steps.breaking_changes", "BreakingChangesCheck");
    g["CostOptimizationCheck"] = import_from("zolvane.cli.ci.steps.cost_optimization", "CostOptimizationCheck");
    g["SlimCICheck"] = import_from("zolvane.cli.ci.steps.slim_ci", "SlimCICheck");
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    g["DBTVersion"] = import_from("zolvane.cli.dbt.dialect", "DBTVersion");
    g["DBTError"] = import_from("zolvane.cli.dbt.errors", "DBTError");
    g["delete_schema"] = import_from("zolvane.cli.dbt.utils", "delete_schema");
    g["Logger"] = import_from("zolvane.cli.lib.logger", "Logger");
    g["get_lineage"] = import_from("zolvane.cli.lineage.lineage", "get_lineage");
    g["get_table_lineage_only"] = import_from("zolvane.cli.lineage.parse", "get_table_lineage_only");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["DBTTransition"] = import_from("zolvane.cli.transition", "DBTTransition");
    g["__version__"] = "0.4.9";

    py::object typer = g["typer"];
    // Plain help: the framework's boxed layout cuts option names and choices to fit 80 columns.
    py::object app = typer.attr("Typer")(py::arg("pretty_exceptions_enable") = false,
                                         py::arg("rich_markup_mode") = py::none());
    g["app"] = app;

    py::object bool_t = builtin("bool");
    py::object version_callback = def(g, "version_callback", {arg_ann("value", bool_t)}, [g](Args& a) -> py::object {
        if (!truthy(a[0])) return py::none();
        py::object typer = global(g, "typer");
        typer.attr("echo")(py::str("Zolvane CLI Version: ") + py::str(global(g, "__version__")));
        py::object exit_type = typer.attr("Exit");
        raise(exit_type, exit_type());
    });
    py::object version_flag = typer.attr("Option")(py::none(), "--version", py::arg("callback") = version_callback,
                                                   py::arg("is_eager") = true);
    app.attr("callback")()(def(g, "main", {arg_ann("version", bool_t, version_flag)},
                               [](Args&) -> py::object { return py::none(); }));

    Declarations decl{g};
    define_lineage(g, decl);
    define_describe(g, decl);
    define_dbt_operations(g, decl);
    define_slim_ci(g, decl);

    py::object command = app.attr("command");
    for (const char* name : {"lineage", "describe", "parse", "compile", "docs_generate"}) command()(g[name]);
    command(py::arg("context_settings") = extra_args_settings())(g["get"]);
    command(py::arg("context_settings") = extra_args_settings(), py::arg("add_help_option") = false)(g["dbt"]);
    command()(g["slim_ci"]);

    if (py::str(g["__name__"]).equal(py::str("__main__"))) global(g, "app")();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.main", zv::body);
