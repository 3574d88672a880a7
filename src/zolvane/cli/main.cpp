// zolvane.cli.main: the command-line application, its global --version flag and its commands.
//
// typer reads every command from the signature of its function (names, `Annotated` types, defaults), so the
// functions below are declared exactly as a Python module would declare them.
#include <Python.h>

#include <functional>
#include <string>
#include <vector>

#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/lineage/edge_types.hpp"

namespace zv {
namespace {

// The usage event must never hold a command up: one request, bounded in time, and a bounded wait for it.
constexpr double kAnalyticsTimeoutSeconds = 3.0;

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

// The environment as the commands read it: `os.environ`, looked up when called.
py::object environ(py::dict g) { return global(g, "os").attr("environ"); }

// Logs `message` at exception level with the traceback of `e`: logging reads the failure being handled, so `e`
// is made that for the call.
void log_exception(py::handle logger, py::handle message, py::error_already_set& e) {
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(e.value().ptr());
    auto restore = [previous] {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    };
    try {
        logger.attr("exception")(message);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// The CI runners' guarded block: a failure is logged as `prefix` and its text, then raised again (status 1).
void run_guarded(py::handle logger, const char* prefix, const std::function<void()>& steps) {
    try {
        steps();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_exception(logger, py::str(prefix) + py::str(e.value()), e);
        throw;
    }
}

// Copies the members of the JSON object in ZOLVANE_VARS into the environment, for this process and its children.
void export_zolvane_vars(py::dict g) {
    py::object vars = global(g, "json").attr("loads")(environ(g).attr("get")("ZOLVANE_VARS", "{}"));
    if (!py::isinstance<py::dict>(vars)) raise(py::handle(PyExc_TypeError), "ZOLVANE_VARS must hold a JSON object");
    for (auto item : py::reinterpret_borrow<py::dict>(vars)) environ(g)[item.first] = item.second;
}

// The CI runners need DBT_VERSION and DIALECT, in this order; a missing or empty one is logged and fails the run.
void require_dbt_settings(py::dict g, py::handle logger) {
    for (const char* name : {"DBT_VERSION", "DIALECT"}) {
        if (truthy(environ(g).attr("get")(name))) continue;
        std::string message = std::string(name) + " environment variable not set";
        logger.attr("error")(message);
        raise(py::handle(PyExc_Exception), message);
    }
}

py::object dialect_setting(py::dict g) { return global(g, "DBTDialect")(environ(g)["DIALECT"]); }
py::object version_setting(py::dict g) { return global(g, "DBTVersion")(environ(g)["DBT_VERSION"]); }

// Installs the adapter of the configured dialect and version and logs the installer's two texts.
void setup_dbt_logged(py::dict g, py::handle logger) {
    py::object result = global(g, "setup_dbt")(py::arg("dialect") = dialect_setting(g), py::arg("version") = version_setting(g));
    std::vector<py::object> texts = unpack(result, 2);
    logger.attr("info")(texts[0]);
    logger.attr("info")(texts[1]);
}

// The text of a failed dbt run: dbt's error as it reported it, else its output.
py::object dbt_failure_text(py::dict g, const std::vector<py::object>& run) {
    py::object adjusted = global(g, "DBTError").attr("adj_dbt_output")(run[2], run[0], run[1]);
    py::object err = py::str(adjusted["stderr"]).attr("strip")();
    return truthy(err) ? err : py::str(adjusted["stdout"]).attr("strip")();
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
    // A number of rows to read: at least one.
    Param row_count(const char* name, int default_value) const {
        return arg_ann(name, annotated(int_t, typer().attr("Option")(py::arg("min") = 1)), py::int_(default_value));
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

// The manifest is loaded when the project is opened unless one node is compiled anyway.
bool manifest_required(py::handle node_id, py::handle recompile) { return !truthy(recompile) || py::len(node_id) > 1; }

// Prints the envelope of a preview operation with a dbt error of its output moved into `stderr`, or the error
// envelope of anything that fails on the way.
void print_preview_envelope(py::dict g, const std::function<py::object()>& operation) {
    try {
        py::object result = operation();
        py::object adjusted = global(g, "DBTError").attr("adj_dbt_output")(
            py::arg("success") = result["success"], py::arg("stdout") = result["stdout"],
            py::arg("stderr") = result["stderr"]);
        print_json(g, adjusted);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_json(g, error_envelope(e));
    }
}

void define_validate(py::dict g, const Declarations& d) {
    std::vector<Param> params = concat({d.node_id("The node(s) to validate")}, d.project());
    params.push_back(d.option("only_check_database", d.bool_t, py::bool_(true)));
    params.push_back(d.option("recompile", d.bool_t, py::bool_(true)));
    params.push_back(d.option("deferral_target_dir", d.optional_str(), py::none()));
    def(g, "validate", params, [g](Args& a) -> py::object {
        py::object node_id = a[0], only_check_database = a[5], recompile = a[6], deferral = a[7];
        py::dict kw = project_kwargs(a, 1);
        kw["deferral_target_path"] = deferral;
        kw["manifest_req"] = manifest_required(node_id, recompile);
        kw["catalog_req"] = !truthy(only_check_database);
        py::object proj = global(g, "DBTProject")(**kw);
        print_preview_envelope(g, [&] {
            return global(g, "get_validation_parallel")(proj, node_id, py::arg("recompile") = recompile,
                                                        py::arg("only_check_database") = only_check_database,
                                                        py::arg("defer") = truthy(deferral));
        });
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
        print_preview_envelope(g, [&] {
            return describe_parallel(proj, node_id, py::arg("update") = update,
                                     py::arg("defer") = py::bool_(truthy(deferral)));
        });
        return py::none();
    });
}

void define_preview(py::dict g, const Declarations& d) {
    std::vector<Param> params = concat({d.node_id("The node(s) to preview")}, d.project());
    params.push_back(d.option("recompile", d.bool_t, py::bool_(true)));
    params.push_back(d.row_count("limit", 100));
    params.push_back(d.option("deferral_target_dir", d.optional_str(), py::none()));
    def(g, "preview", params, [g](Args& a) -> py::object {
        py::object node_id = a[0], recompile = a[5], limit = a[6], deferral = a[7];
        py::dict kw = project_kwargs(a, 1);
        kw["deferral_target_path"] = deferral;
        kw["manifest_req"] = manifest_required(node_id, recompile);
        py::object proj = global(g, "DBTProject")(**kw);
        print_preview_envelope(g, [&] {
            return global(g, "query_preview_parallel")(proj, node_id, py::arg("limit") = limit,
                                                       py::arg("recompile") = recompile,
                                                       py::arg("defer") = truthy(deferral));
        });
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

void define_write_yaml(py::dict g, const Declarations& d) {
    std::vector<Param> params = {d.option("yaml_file_path", d.str_t), d.option("data", d.optional_str(), py::none()),
                                 d.option("file", d.optional_str(), py::none())};
    def(g, "write_yaml", params, [g](Args& a) -> py::object {
        py::object data = a[1];
        if (truthy(a[2])) {
            py::object f = builtin("open")(a[2], "r");
            data = try_finally([&] { return f.attr("read")(); }, [&] { f.attr("close")(); });
        }
        global(g, "modify_yaml")(a[0], data);
        return py::none();
    });
}

void define_install_dbt(py::dict g, const Declarations& d) {
    std::vector<Param> params = {d.option("dialect", g["DBTDialect"]), d.option("version", g["DBTVersion"])};
    def(g, "install_dbt", params, [g](Args& a) -> py::object {
        py::object text;
        try {
            std::vector<py::object> result =
                unpack(global(g, "setup_dbt")(py::arg("dialect") = a[0], py::arg("version") = a[1]), 2);
            // A failed installation leaves pip's error in the first text, which is never empty then.
            py::dict env;
            env["success"] = py::bool_(!truthy(result[0]));
            env["stderr"] = result[0];
            env["stdout"] = result[1];
            text = global(g, "json").attr("dumps")(env);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            text = global(g, "json").attr("dumps")(error_envelope(e));
        }
        builtin("print")(text);
        return py::none();
    });
}

std::vector<Param> runner_params(const Declarations& d) {
    return {d.option("org_id", d.str_t), d.option("github_token", d.str_t), d.option("token", d.str_t)};
}

// Drops the pull request's CI schema unless ZOLVANE_DELETE_CI_SCHEMA says otherwise; a drop that fails is
// logged and raised.
void drop_ci_schema(py::dict g, py::handle logger, py::handle transition, py::handle bot) {
    py::object setting = environ(g).attr("get")("ZOLVANE_DELETE_CI_SCHEMA", "true");
    if (!setting.attr("lower")().equal(py::str("true"))) return;
    try {
        logger.attr("info")("Deleting ci schema in database...");
        py::object schema = bot.attr("ci_schema");
        std::vector<py::object> run = unpack(global(g, "delete_schema")(transition.attr("after"), schema), 3);
        if (!truthy(run[2]))
            raise(py::handle(PyExc_Exception),
                  py::str("Could not drop schema ") + py::str(schema) + py::str(": ") + dbt_failure_text(g, run));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_exception(logger, py::str("Failed to delete ci schema in database"), e);
        throw;
    }
}

void define_ci(py::dict g, const Declarations& d) {
    def(g, "ci", runner_params(d), [g](Args& a) -> py::object {
        py::object org_id = a[0], github_token = a[1], token = a[2];
        py::object logger = global(g, "Logger")(py::arg("org") = org_id);
        if (!truthy(global(g, "create_ci_workflow_run")(py::arg("org") = org_id, py::arg("token") = token)))
            logger.attr("exception")("Failed to create CI workflow run");
        run_guarded(logger, "CI Failed: ", [&] {
            export_zolvane_vars(g);
            require_dbt_settings(g, logger);
            py::object artifacts_path = environ(g).attr("get")("ARTIFACTS_PATH");
            bool requires_hydration = !artifacts_path.is_none();
            py::object artifacts_dir_main =
                requires_hydration ? artifacts_path
                                   : global(g, "get_artifacts")(py::arg("token") = token, py::arg("org") = org_id,
                                                                py::arg("target_filepath") = "artifacts/root/target");
            logger.attr("info")("setting up dbt...");
            setup_dbt_logged(g, logger);
            py::object project_dir = environ(g).attr("get")("DBT_ROOT_PATH", ".");
            py::object transition = global(g, "DBTTransition").attr("create_for_ci")(
                py::arg("project_dir") = project_dir,
                py::arg("target_dir") = global(g, "os").attr("path").attr("join")(project_dir, "zolvane-target"),
                py::arg("artifacts_dir_main") = artifacts_dir_main, py::arg("dialect") = dialect_setting(g),
                py::arg("version") = version_setting(g),
                py::arg("artifacts_dir_last_run") = environ(g).attr("get")("ZOLVANE_ARTIFACTS_DIR_LAST_RUN"));
            logger.attr("info")("Hydrating dev environment...");
            if (requires_hydration) {
                py::list run;
                run.append("run");
                transition.attr("before").attr("run_dbt_command")(run);
            }
            py::list steps;
            for (const char* step : {"SlimCICheck", "BreakingChangesCheck", "CostOptimizationCheck"})
                steps.append(global(g, step));
            py::object ci_config = global(g, "CIConfig")(py::arg("steps") = steps);
            logger.attr("info")("Running CI Checks...");
            py::object bot = global(g, "GithubCIBot")(py::arg("token") = github_token,
                                                      py::arg("github_api_url") = environ(g)["GITHUB_API_URL"],
                                                      py::arg("config") = ci_config);
            try {
                bot.attr("run_steps")(py::arg("transition") = transition, py::arg("retry") = false,
                                      py::arg("create_comment") = bot.attr("create_or_update_comment"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_exception(logger, py::str("CI Checks Failed ") + py::str(e.value()), e);
                // The build may have written into the schema before the check failed: it goes all the same. A
                // failed drop is logged there; the checks' failure is the one reported.
                try {
                    drop_ci_schema(g, logger, transition, bot);
                } catch (py::error_already_set& drop) {
                    if (!drop.matches(PyExc_Exception)) throw;
                }
                throw;
            }
            logger.attr("info")("CI Checks Done");
            drop_ci_schema(g, logger, transition, bot);
        });
        return py::none();
    });
}

// Runs one dbt step of `refresh`, logging its outcome; a failed step ends the run with "dbt <step> failed".
void refresh_step(py::handle logger, const char* step, py::handle triple, const char* stderr_level) {
    std::vector<py::object> run = unpack(triple, 3);
    if (truthy(run[2])) {
        logger.attr("info")(std::string("\u2705 dbt ") + step + " successful");
        logger.attr("info")(run[0]);
        return;
    }
    logger.attr("error")(std::string("\u274c dbt ") + step + " failed");
    logger.attr("info")(run[0]);
    logger.attr(stderr_level)(run[1]);
    raise(py::handle(PyExc_Exception), std::string("dbt ") + step + " failed");
}

void define_refresh(py::dict g, const Declarations& d) {
    def(g, "refresh", runner_params(d), [g](Args& a) -> py::object {
        py::object org_id = a[0], token = a[2];
        py::object logger = global(g, "Logger")(py::arg("org") = org_id);
        if (!truthy(global(g, "create_refresh_artifacts_workflow_run")(py::arg("org") = org_id, py::arg("token") = token)))
            logger.attr("error")("Failed to create refresh artifacts workflow run");
        run_guarded(logger, "Refresh Failed: ", [&] {
            export_zolvane_vars(g);
            require_dbt_settings(g, logger);
            py::object root = environ(g).attr("get")("DBT_ROOT_PATH", ".");
            py::object dbt_project = global(g, "DBTProject")(
                py::arg("dbt_root_path") = root, py::arg("target_path") = "zolvane-target",
                py::arg("dialect") = dialect_setting(g), py::arg("version") = version_setting(g),
                py::arg("manifest_req") = false, py::arg("catalog_req") = false);
            logger.attr("info")("[dbt] setting up dbt...");
            setup_dbt_logged(g, logger);
            logger.attr("info")("Running dbt deps...");
            py::list deps;
            deps.append("deps");
            refresh_step(logger, "deps", dbt_project.attr("run_dbt_command")(deps), "info");
            // Only a parse that dbt reports as successful leads to an upload.
            refresh_step(logger, "parse", dbt_project.attr("dbt_parse")(), "error");
            py::object ref = environ(g).attr("get")("GITHUB_REF");
            if (!truthy(ref)) ref = py::str("unknown");
            py::object resp = global(g, "save_artifacts")(py::arg("org") = org_id, py::arg("ref") = ref,
                                                          py::arg("dbt_project") = dbt_project, py::arg("token") = token);
            logger.attr("info")(global(g, "json").attr("dumps")(resp, py::arg("indent") = 2));
        });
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
    g["setup_dbt"] = import_from("zolvane.cli.lib.install", "setup_dbt");
    g["Logger"] = import_from("zolvane.cli.lib.logger", "Logger");
    g["get_lineage"] = import_from("zolvane.cli.lineage.lineage", "get_lineage");
    g["get_table_lineage_only"] = import_from("zolvane.cli.lineage.parse", "get_table_lineage_only");
    g["modify_yaml"] = import_from("zolvane.cli.modify_yaml", "modify_yaml");
    g["query_preview_parallel"] = import_from("zolvane.cli.preview.query", "query_preview_parallel");
    g["get_validation_parallel"] = import_from("zolvane.cli.preview.validate", "get_validation_parallel");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["DBTTransition"] = import_from("zolvane.cli.transition", "DBTTransition");
    g["get_artifacts"] = import_from("zolvane.cloud.artifacts", "get_artifacts");
    g["save_artifacts"] = import_from("zolvane.cloud.artifacts", "save_artifacts");
    g["create_ci_workflow_run"] = import_from("zolvane.cloud.workflows", "create_ci_workflow_run");
    g["create_refresh_artifacts_workflow_run"] = import_from("zolvane.cloud.workflows", "create_refresh_artifacts_workflow_run");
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
    define_validate(g, decl);
    define_describe(g, decl);
    define_preview(g, decl);
    define_dbt_operations(g, decl);
    define_write_yaml(g, decl);
    define_install_dbt(g, decl);
    define_ci(g, decl);
    define_refresh(g, decl);
    define_slim_ci(g, decl);

    py::object command = app.attr("command");
    for (const char* name : {"lineage", "validate", "describe", "preview", "parse", "compile", "docs_generate"})
        command()(g[name]);
    command(py::arg("context_settings") = extra_args_settings())(g["get"]);
    command()(g["write_yaml"]);
    command(py::arg("context_settings") = extra_args_settings(), py::arg("add_help_option") = false)(g["dbt"]);
    for (const char* name : {"install_dbt", "ci", "refresh"}) command()(g[name]);
    command()(g["slim_ci"]);

    if (py::str(g["__name__"]).equal(py::str("__main__"))) global(g, "app")();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.main", zv::body);
