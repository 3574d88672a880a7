// The CI runner commands `ci` (the checks of a pull request, reported on GitHub) and `refresh` (the main branch's
// artifacts stored on the cloud service). Both are configured through the environment, log through `Logger` and
// end with status 1 when they fail.
#include "zolvane/cli/commands/commands.hpp"

#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/ci/dbt_step.hpp"

#include <functional>
#include <string>

namespace zv::cli {
namespace {

// The environment as the commands read it: `os.environ`, looked up when called.
py::object environ(py::dict g) { return global(g, "os").attr("environ"); }

// Logs `message` at exception level with the traceback of `e`: logging reads the failure being handled, so `e`
// is made that for the call.
void log_exception(py::handle logger, py::handle message, py::error_already_set& e) {
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(e.value().ptr());
    try_finally([&] { return logger.attr("exception")(message); },
                [previous] {
                    PyErr_SetHandledException(previous);
                    Py_XDECREF(previous);
                });
}

// The runners' guarded block: a failure is logged as `prefix` and its text, then raised again (status 1).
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

// The runners need DBT_VERSION and DIALECT, in this order; a missing or empty one is logged and fails the run.
void require_dbt_settings(py::dict g, py::handle logger) {
    for (const char* name : {"DBT_VERSION", "DIALECT"}) {
        if (truthy(environ(g).attr("get")(name))) continue;
        std::string message = std::string(name) + " environment variable not set";
        logger.attr("error")(message);
        raise(py::handle(PyExc_Exception), message);
    }
}

// DIALECT and DBT_VERSION as members, converted in this order so that with both wrong the error names the
// dialect: one statement each, as C++ leaves the order of a call's arguments open.
struct DbtSettings {
    py::object dialect, version;
};

DbtSettings dbt_settings(py::dict g) {
    py::object dialect = global(g, "DBTDialect")(environ(g)["DIALECT"]);
    py::object version = global(g, "DBTVersion")(environ(g)["DBT_VERSION"]);
    return {dialect, version};
}

// Installs the adapter of the configured dialect and version and logs the installer's two texts.
void setup_dbt_logged(py::dict g, py::handle logger) {
    DbtSettings settings = dbt_settings(g);
    py::object result =
        global(g, "setup_dbt")(py::arg("dialect") = settings.dialect, py::arg("version") = settings.version);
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

// The runner's logger. The artifact module's own logger, built when that module loads, takes the shared logging
// handlers: the module is loaded first, so that from here on the handlers are the runner's.
py::object runner_logger(py::dict g, py::handle org_id) {
    py::module_::import("zolvane.cloud.artifacts");
    return global(g, "Logger")(py::arg("org") = org_id);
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

// Runs one dbt step of `refresh`, logging its outcome (dbt's errors at `errors_level`); a failed step ends the
// run with "dbt <step> failed".
void refresh_step(py::handle logger, const char* step, py::handle triple, const char* errors_level) {
    auto log = [logger](const char* level) {
        return [logger, level](py::handle line) { logger.attr(level)(line); };
    };
    ci::report_dbt_step(step, triple, {.info = log("info"), .failure = log("error"), .errors = log(errors_level)});
}

}  // namespace

void define_ci(py::dict g, const Declarations& d) {
    def(g, "ci", runner_params(d), [g](Args& a) -> py::object {
        py::object org_id = a[0], github_token = a[1], token = a[2];
        py::object logger = runner_logger(g, org_id);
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
            DbtSettings settings = dbt_settings(g);
            py::object transition = global(g, "DBTTransition").attr("create_for_ci")(
                py::arg("project_dir") = project_dir,
                py::arg("target_dir") = global(g, "os").attr("path").attr("join")(project_dir, "zolvane-target"),
                py::arg("artifacts_dir_main") = artifacts_dir_main, py::arg("dialect") = settings.dialect,
                py::arg("version") = settings.version,
                py::arg("artifacts_dir_last_run") = environ(g).attr("get")("ZOLVANE_ARTIFACTS_DIR_LAST_RUN"));
            logger.attr("info")("Hydrating dev environment...");
            if (requires_hydration) transition.attr("before").attr("run_dbt_command")(py::list(py::make_tuple("run")));
            py::list steps;
            for (const char* step : {"SlimCICheck", "BreakingChangesCheck", "CostOptimizationCheck"})
                steps.append(global(g, step));
            py::object ci_config = global(g, "CIConfig")(py::arg("steps") = steps);
            logger.attr("info")("Running CI Checks...");
            py::object bot = global(g, "GithubCIBot")(py::arg("token") = github_token,
                                                      py::arg("github_api_url") = environ(g)["GITHUB_API_URL"],
                                                      py::arg("config") = ci_config, py::arg("dialect") = settings.dialect);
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

void define_refresh(py::dict g, const Declarations& d) {
    def(g, "refresh", runner_params(d), [g](Args& a) -> py::object {
        py::object org_id = a[0], token = a[2];
        py::object logger = runner_logger(g, org_id);
        py::object announced =
            global(g, "create_refresh_artifacts_workflow_run")(py::arg("org") = org_id, py::arg("token") = token);
        if (!truthy(announced)) logger.attr("error")("Failed to create refresh artifacts workflow run");
        run_guarded(logger, "Refresh Failed: ", [&] {
            export_zolvane_vars(g);
            require_dbt_settings(g, logger);
            py::object root = environ(g).attr("get")("DBT_ROOT_PATH", ".");
            DbtSettings settings = dbt_settings(g);
            py::object dbt_project = global(g, "DBTProject")(
                py::arg("dbt_root_path") = root, py::arg("target_path") = "zolvane-target",
                py::arg("dialect") = settings.dialect, py::arg("version") = settings.version,
                py::arg("manifest_req") = false, py::arg("catalog_req") = false);
            logger.attr("info")("[dbt] setting up dbt...");
            setup_dbt_logged(g, logger);
            logger.attr("info")("Running dbt deps...");
            refresh_step(logger, "deps", dbt_project.attr("run_dbt_command")(py::list(py::make_tuple("deps"))), "info");
            // Only a parse that dbt reports as successful leads to an upload.
            refresh_step(logger, "parse", dbt_project.attr("dbt_parse")(), "error");
            py::object ref = environ(g).attr("get")("GITHUB_REF");
            if (!truthy(ref)) ref = py::str("unknown");
            py::object resp = global(g, "save_artifacts")(py::arg("org") = org_id, py::arg("ref") = ref,
                                                          py::arg("dbt_project") = dbt_project,
                                                          py::arg("token") = token);
            logger.attr("info")(global(g, "json").attr("dumps")(resp, py::arg("indent") = 2));
        });
        return py::none();
    });
}

}  // namespace zv::cli
