// zolvane.cli.project: the dbt project model. This file holds the module body, construction, target and
// profile paths, the two dbt runners, parse and compile, the compiled/run SQL lookup, the model graph, relation
// names and the warehouse connection; project/project_ops.cpp adds the remaining operations of the class.
#include "support/builtins.hpp"
#include "support/lazy_imports.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/secrets.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/dbt/arguments/command_line.hpp"
#include "zolvane/cli/dbt/arguments/node_selectors.hpp"
#include "zolvane/cli/project/compiled_sql.hpp"
#include "zolvane/cli/project/project_ops.hpp"
#include "zolvane/cli/project/target_and_vars.hpp"
#include "zolvane/cli/stops/stops.hpp"
#include "zolvane/cli/whole_files/catalog_lock.hpp"
#include "zolvane/cli/whole_files/database_lock.hpp"
#include "zolvane/cli/whole_files/waits.hpp"
#include "zolvane/cli/whole_files/whole_artifacts.hpp"

#include <csignal>
#include <string>
#include <vector>

namespace zv {
namespace {

using py::str;

// The class's operations in the order the class defines them. Ours and those of project/project_ops.cpp
// interleave, so the namespace is laid out first and each operation fills in its slot.
const char* const kOperationOrder[] = {
    "__init__", "mount_manifest", "build_model_graph", "get_ancestors_and_descendants", "get_relation_name",
    "mount_catalog", "save_catalog", "get_project_yml_file", "get_target_paths", "get_macro_path",
    "get_packages_path", "dbt_runner", "dbt_cli", "generate_run_dbt_command", "run_dbt_command", "dbt_parse",
    "get_node_list", "dbt_compile", "dbt_docs_generate", "get_compiled_sql_path", "get_compiled_sql",
    "get_run_results", "dump_run_results_from_dir", "get_profiles_dir", "get_profile_target", "update_profile",
    "get_dbt_connection", "patch_module_temporarily", "patch_profile_temporarily", "set_schema_temporarily",
    "generate_run_sql_files", "get_db"};

void bind_imports(py::dict g) {
    for (const char* name : {"copy", "functools", "inspect", "json", "os", "random", "re", "string", "subprocess",
                             "sys", "time"})
        g[name] = py::module_::import(name);
    // Only dbt's runs and connections need these, and the process start or the lineage command need neither.
    lazy_imports(g, {{"multiprocessing", "multiprocessing", true}, {"Namespace", "argparse"}});
    for (const char* name : {"asdict", "dataclass", "field"}) g[name] = import_from("dataclasses", name);
    g["StringIO"] = import_from("io", "StringIO");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Tuple"}) g[name] = import_from("typing", name);
    g["nx"] = py::module_::import("networkx");
    g["YAML"] = import_from("ruamel.yaml", "YAML");
    const std::vector<std::pair<const char*, std::vector<const char*>>> ours = {
        {"zolvane.cli.dbt.commands", {"DEFER_ELIGIBLE", "NOT_TARGET_ELIGIBLE"}},
        {"zolvane.cli.dbt.dialect", {"DBTDialect", "DBTVersion"}},
        {"zolvane.cli.dbt.errors", {"DBTError"}},
        {"zolvane.cli.dbt.profile_helpers", {"SCHEMA_HELPER"}},
        {"zolvane.cli.lib.errors", {"ZolvaneCliError", "ZolvaneErrorType"}},
        {"zolvane.cli.utils.files_and_directories", {"adjust_path", "cd", "load_orjson", "save_orjson"}},
        {"zolvane.cli.utils.functions", {"suppress_stdout"}},
        {"zolvane.cli.utils.graphs", {"add_parents", "remove_node_and_reconnect"}},
        {"zolvane.cli.utils.packages", {"fix_imports", "reverse_fix_imports"}},
    };
    for (const auto& [module, names] : ours) {
        py::object m = py::module_::import(module);
        for (const char* name : names) g[name] = m.attr(name);
    }
}

// Small Python spellings used throughout.
struct Py {
    py::dict g;
    py::object os() const { return global(g, "os"); }
    py::object path(const char* fn) const { return os().attr("path").attr(fn); }
    template <class... A>
    py::object join(A&&... parts) const { return path("join")(std::forward<A>(parts)...); }
    bool exists(py::handle p) const { return truthy(path("exists")(p)); }
    // Whether the path `relative`, taken from `folder`, is absolute or leads out of `folder`. A relative path
    // whose normal form does not climb ("..") stays inside whatever the folder is: only one that climbs needs the
    // folder's absolute form (relpath), which costs far more and would be paid for every model's SQL.
    bool leads_outside(py::handle folder, py::handle relative) const {
        if (truthy(path("isabs")(relative))) return true;
        if (!climbs(path("normpath")(relative))) return false;
        return climbs(path("relpath")(join(folder, relative), folder));
    }
    // Whether a relative path begins by leaving its folder.
    bool climbs(py::handle steps) const {
        py::object up = os().attr("pardir");
        return steps.equal(up) || truthy(steps.attr("startswith")(py::str(up) + py::str(os().attr("sep"))));
    }
    py::object environ() const { return os().attr("environ"); }
    py::object mtime(py::handle file) const { return os().attr("stat")(file).attr("st_mtime_ns"); }
    // Whether the file of a manifest node was changed after `path` was written.
    bool model_file_is_newer(py::handle project, py::handle node_id, py::handle path) const {
        py::object node = project.attr("manifest")["nodes"].attr("get")(node_id);
        if (node.is_none()) return false;
        py::object model_file = join(project.attr("dbt_root_path"), node["original_file_path"]);
        if (!exists(model_file)) return false;
        py::object model_time = mtime(model_file);
        return model_time > mtime(path);
    }
    // A profiles folder as dbt, working in the project folder, must be told it: a relative one is taken from
    // the folder the caller stands in.
    py::object absolute(py::handle folder) const { return path("abspath")(folder); }
    // The whole text of a file that dbt wrote; the file is closed on every path.
    static py::object read_text(py::handle file_path) {
        return with_block(open_utf8(file_path, "r"), [](py::object f) { return f.attr("read")(); });
    }
};

py::object generic(py::dict g, const char* name, py::object arg) { return global(g, name)[arg]; }

void define_construction(ClassBuilder& cls, py::dict g, Py p) {
    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object opt_str = generic(g, "Optional", str_t);

    cls.method(
        "__init__",
        {arg("self"), arg_ann("dbt_root_path", str_t), arg_ann("dialect", g["DBTDialect"]),
         arg_ann("version", g["DBTVersion"]), arg_ann("target_path", opt_str, py::none()),
         arg_ann("deferral_target_path", opt_str, py::none()), arg_ann("manifest_req", bool_t, py::bool_(false)),
         arg_ann("catalog_req", bool_t, py::bool_(false)), arg_ann("dbt_profiles_dir", opt_str, py::none()),
         star_kwargs()},
        [g, p](Args& a) -> py::object {
            py::object self = a[0];
            py::object adjust_path = global(g, "adjust_path");
            self.attr("dbt_root_path") = adjust_path(a[1]);
            // Checked first, so that a mistyped root is named rather than blamed on a profile or a dbt run.
            py::object root = self.attr("dbt_root_path");
            if (!p.exists(root)) raise(PyExc_Exception, str("Project path do not exist: ") + str(root));
            self.attr("dialect") = a[2];
            self.attr("version") = a[3];
            // Each dotted part counts by its first digit: "1.7" is (1, 7).
            py::list parts;
            for (py::handle part : a[3].attr("split")(".")) parts.append(builtin("int")(part[py::int_(0)]));
            py::tuple version_tuple(parts);
            self.attr("version_tuple") = version_tuple;
            self.attr("dbt1_5") = py::bool_(version_tuple >= py::make_tuple(1, 5));
            self.attr("dbt1_6") = py::bool_(version_tuple >= py::make_tuple(1, 6));
            if (truthy(a[4])) self.attr("target_path") = adjust_path(a[4]);
            self.attr("get_project_yml_file")();
            self.attr("get_target_paths")();
            self.attr("get_macro_path")();
            self.attr("deferral_target_path") = truthy(a[5]) ? adjust_path(a[5]) : py::none();
            // Resolved once, here: dbt and the profile patching read the same profiles.yml from any folder.
            self.attr("dbt_profiles_dir") = truthy(a[8]) ? adjust_path(a[8]) : self.attr("get_profiles_dir")();
            if (truthy(a[6])) self.attr("mount_manifest")();
            if (truthy(a[7])) self.attr("mount_catalog")();
            return py::none();
        });
}

void define_paths(ClassBuilder& cls, py::dict g, Py p) {
    cls.method("get_target_paths", {arg("self")}, [p](Args& a) -> py::object {
        py::object self = a[0];
        py::object root = self.attr("dbt_root_path");
        py::object default_target_path = p.join(root, "target");
        if (!py::hasattr(self, "target_path")) {
            py::object env = p.environ();
            py::object yml = self.attr("dbt_project_yml");
            py::object target_path = default_target_path;
            if (env.contains("DBT_TARGET_PATH")) {
                target_path = p.join(root, env["DBT_TARGET_PATH"]);
            } else if (truthy(yml) && yml.contains("target-path") &&
                       py::tuple(self.attr("version_tuple")) <= py::make_tuple(1, 6)) {
                py::object configured = yml["target-path"];
                if (configured.contains("{{"))
                    raise(PyExc_Exception,
                          "Zolvane CLI does not support templated target paths. Please specify target explicitly or "
                          "use DBT_TARGET_PATH");
                target_path = p.join(root, configured);
            }
            self.attr("target_path") = target_path;
        }
        py::object target = self.attr("target_path");
        self.attr("manifest_path") = p.join(target, "manifest.json");
        self.attr("catalog_path") = p.join(target, "catalog.json");
        self.attr("compiled_sql_path") = p.join(target, "compiled");
        self.attr("run_sql_path") = p.join(target, "run");
        self.attr("run_results_path") = p.join(target, "run_results.json");
        return py::none();
    });

    cls.method("get_profiles_dir", {arg("self")}, [p](Args& a) -> py::object {
        py::object env = p.environ();
        if (env.contains("DBT_PROFILES_DIR")) return p.absolute(env["DBT_PROFILES_DIR"]);
        py::object in_directory_path = p.join(a[0].attr("dbt_root_path"), "profiles.yml");
        if (p.exists(in_directory_path)) return p.path("dirname")(in_directory_path);
        py::object in_home_path = p.join(p.path("expanduser")("~"), ".dbt", "profiles.yml");
        if (p.exists(in_home_path)) return p.path("dirname")(in_home_path);
        raise(PyExc_Exception, "Could not find profiles.yml file");
    });

    cls.method("get_profile_target", {arg("self")}, [g, p](Args& a) -> py::object {
        py::object self = a[0];
        // The profile that the project's own dbt runs read, also when DBT_PROFILES_DIR names another one.
        py::object profiles_dir = self.attr("dbt_profiles_dir");
        py::object profiles_yml = with_block(open_utf8(p.join(profiles_dir, "profiles.yml"), "r"),
                                             [g](py::object f) { return global(g, "yaml").attr("load")(f); });
        self.attr("get_project_yml_file")();
        py::object project_yml = self.attr("dbt_project_yml");
        if (!truthy(project_yml)) raise(PyExc_Exception, "No dbt project yml found");
        py::object profile = profiles_yml[project_yml["profile"]];
        py::object target_contents = profile["outputs"][profile["target"]];
        return py::make_tuple(profiles_yml, target_contents);
    });
}

// dbt builds the catalog in a connection that opens only when its first query runs, but dbt-duckdb renders that
// query from the adapter's environment, which the first opened connection creates: in a fresh process the
// catalog fails. Opening the connection as dbt announces the catalog build mends that; other adapters would
// open it a moment later anyway. A failure to open is left for the catalog query to report.
void open_catalog_connection(py::handle event) {
    py::object name = event.attr("info").attr("name");
    if (!name.equal(str("BuildingCatalog"))) return;
    try {
        py::object adapters = import_from("dbt.adapters.factory", "FACTORY").attr("adapters");
        // Reading a connection's handle opens it.
        for (py::handle adapter : py::list(adapters.attr("values")()))
            py::getattr(adapter.attr("connections").attr("get_thread_connection")(), "handle");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// dbt's runner turns every exception, an interrupt included, into a failed result; an interrupt or a request to
// exit goes on to the caller instead, as it would have without the runner.
void reraise_interrupt(py::handle result) {
    py::object exception = py::getattr(result, "exception", py::none());
    if (exception.is_none() || PyObject_IsInstance(exception.ptr(), PyExc_Exception)) return;
    raise(py::type::handle_of(exception), exception);
}

// dbt's standard error, or, when dbt failed with an error it printed nowhere (a command line it refused, such as a
// profiles folder that does not exist), the error's text: the reason is never lost.
py::object unspoken_reason(py::handle result, py::handle out, py::object err) {
    py::object exception = py::getattr(result, "exception", py::none());
    if (exception.is_none() || truthy(result.attr("success")) || truthy(err)) return err;
    py::str reason(exception);
    return out.contains(reason) ? err : py::object(reason);
}

// dbt's standard error, with one line more when dbt ended otherwise than with 0 or 1 (its own success and failure):
// the signal that ended it (killed, crashed, stopped from outside) or its exit status, which dbt may not have said.
py::object with_how_dbt_ended(py::object err, long returncode) {
    py::object note;
    if (returncode < 0) {
        py::object signal = py::str("signal {}").format(-returncode);
        try {
            signal = py::str("{} ({})").format(
                py::module_::import("signal").attr("Signals")(-returncode).attr("name"), signal);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // a signal without a name
        }
        note = py::str("dbt was ended by {}").format(signal);
    } else if (returncode > 1) {
        note = py::str("dbt ended with exit status {}").format(returncode);
    } else {
        return err;
    }
    bool line_open = truthy(err) && !truthy(err.attr("endswith")("\n"));
    return err + py::str(line_open ? "\n" : "") + note + py::str("\n");
}

// The `dbt` that PATH names, a relative entry taken from `folder`, where dbt runs (as the system takes it when it
// starts a program there), else the one installed beside the interpreter. The path found is absolute, so that the
// child can be started through the program that ends it with this process.
py::object dbt_executable(py::dict g, const Py& p, py::dict env, py::handle folder) {
    py::object search = env.attr("get")("PATH");
    if (search.is_none()) search = p.os().attr("defpath");
    py::list entries;
    for (py::handle entry : search.attr("split")(p.os().attr("pathsep"))) entries.append(p.join(folder, entry));
    py::object found = py::module_::import("shutil").attr("which")(
        "dbt", py::arg("path") = py::str(p.os().attr("pathsep")).attr("join")(entries));
    if (!found.is_none()) return found;
    py::object beside = p.join(p.path("dirname")(global(g, "sys").attr("executable")), "dbt");
    return p.exists(beside) ? beside : py::object(str("dbt"));
}

// Runs `body`, a dbt run of the command line `command`, under the lock of the project's catalog when the run
// replaces it (a docs generate): every other file dbt writes is written whole, and needs no lock.
py::object while_building_catalog(py::handle self, py::handle command, const std::function<py::object()>& body) {
    if (!dbt::builds_catalog(dbt::read_dbt_command(command))) return body();
    return cli::with_catalog_written(self, body);
}

void define_runners(ClassBuilder& cls, py::dict g, Py p) {
    py::object list_str = generic(g, "List", builtin("str"));
    py::object str_t = builtin("str"), bool_t = builtin("bool");

    cls.method(
        "dbt_runner", {arg("self"), arg_ann("command", list_str), arg("use_manifest_obj", py::bool_(false))},
        [g, p](Args& a) -> py::object {
            py::object self = a[0], command = a[1];
            bool use_manifest_obj = truthy(a[2]);
            py::object cd = global(g, "cd")(self.attr("dbt_root_path"));
            auto in_project = [&](py::object) -> py::object {
                // dbt's programmatic runner exists from 1.5 on.
                py::object main;
                try {
                    main = py::module_::import("dbt.cli.main");
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ImportError)) throw;
                    raise(PyExc_Exception, "dbt 1.5 runner not installed");
                }
                if (!py::hasattr(main, "dbtRunner") || !py::hasattr(main, "dbtRunnerResult"))
                    raise(PyExc_Exception, "dbt 1.5 runner not installed");
                py::object runner_class = main.attr("dbtRunner");
                py::object runner = use_manifest_obj && py::hasattr(self, "manifest_obj")
                                        ? runner_class(py::arg("manifest") = self.attr("manifest_obj"))
                                        : runner_class();
                if (py::hasattr(runner, "callbacks"))
                    runner.attr("callbacks").attr("append")(py::cpp_function(&open_catalog_connection));
                py::object out_buffer = global(g, "StringIO")(), err_buffer = global(g, "StringIO")();
                py::object sys = global(g, "sys");
                py::object saved_out = sys.attr("stdout"), saved_err = sys.attr("stderr");
                py::object env = p.environ();
                py::object saved_profiles_dir = env.attr("get")("DBT_PROFILES_DIR");
                py::object result;
                // A stop interrupts dbt alone, as Ctrl-C does, and is raised once the streams and the settings
                // are back: it never cuts their swap, and dbt's own return never hides it.
                stops::during_dbt_run([&] {
                    sys.attr("stdout") = out_buffer;
                    sys.attr("stderr") = err_buffer;
                    // Put the process's streams and DBT_PROFILES_DIR back whether dbt returns or raises, or the
                    // profiles folder cannot be set.
                    result = try_finally(
                        [&] {
                            env["DBT_PROFILES_DIR"] = p.os().attr("fspath")(self.attr("dbt_profiles_dir"));
                            return cli::notices_to(saved_err, [&] {
                                return cli::with_whole_artifacts(
                                    self.attr("target_path"),
                                    [&] {
                                        return stops::invoke_dbt([&] {
                                            return runner.attr("invoke")(
                                                command, py::arg("send_anonymous_usage_stats") = false);
                                        });
                                    },
                                    [](py::handle ran) { return truthy(ran.attr("success")); });
                            });
                        },
                        [&] {
                            env.attr("pop")("DBT_PROFILES_DIR", py::none());
                            if (py::isinstance<py::str>(saved_profiles_dir) && truthy(saved_profiles_dir))
                                env["DBT_PROFILES_DIR"] = saved_profiles_dir;
                            sys.attr("stdout") = saved_out;
                            sys.attr("stderr") = saved_err;
                        });
                });
                reraise_interrupt(result);
                py::object out = out_buffer.attr("getvalue")();
                py::object err = err_buffer.attr("getvalue")();
                return py::make_tuple(out, unspoken_reason(result, out, err), result.attr("success"),
                                      result.attr("result"));
            };
            // dbt records the process's command line in its artifacts and logs.
            return with_argv_redacted([&] {
                return while_building_catalog(self, command, [&] { return with_block(cd, in_project); });
            });
        },
        {.return_annotation = generic(g, "Tuple", py::make_tuple(str_t, str_t, bool_t, g["Any"]))});

    cls.method(
        "dbt_cli", {arg("self"), arg_ann("command", list_str)},
        [g, p](Args& a) -> py::object {
            py::object self = a[0];
            py::dict env = p.environ().attr("copy")();
            env["DBT_PROFILES_DIR"] = self.attr("dbt_profiles_dir");
            env["DBT_TARGET_PATH"] = self.attr("target_path");
            py::object extra = py::getattr(self, "env_vars", py::none());
            if (truthy(extra)) env.attr("update")(extra);
            py::list argv;
            argv.append(dbt_executable(g, p, env, self.attr("dbt_root_path")));
            for (py::handle item : a[1]) argv.append(item);
            cli::DatabaseRequests database_requests;
            py::object under_text = cli::dbt_child_command(argv, self.attr("target_path"), database_requests.channel());
            if (!under_text.is_none()) argv = under_text;
            py::object pass_fds = under_text.is_none() ? py::tuple() : database_requests.child_ends();
            py::object subprocess = global(g, "subprocess");
            // dbt runs in a process group of its own, so that it gets none of the signals sent to ours (a
            // terminal's Ctrl-C among them): each stop reaches it once, from here, as an interrupt, dbt's own way
            // to stop, and it is waited for (killed, dbt would leave the artifact it writes cut).
            py::object child;
            auto run_child = [&] {
                return stops::with_dbt_child(
                    argv,
                    [&](py::list command) {
                        child = subprocess.attr("Popen")(
                            command, py::arg("cwd") = self.attr("dbt_root_path"), py::arg("env") = env,
                            py::arg("stdout") = subprocess.attr("PIPE"), py::arg("stderr") = subprocess.attr("PIPE"),
                            py::arg("text") = true, py::arg("process_group") = 0, py::arg("pass_fds") = pass_fds);
                        if (!under_text.is_none()) database_requests.serve();
                        return child;
                    },
                    [&](py::handle) {
                        return on_error([&] { return child.attr("communicate")(); },
                                        [&] {
                                            // dbt's whole group: the child leads it
                                            if (child.attr("poll")().is_none())
                                                p.os().attr("killpg")(child.attr("pid"), SIGKILL);
                                            child.attr("wait")();
                                        });
                    });
            };
            std::vector<py::object> outputs = unpack(
                try_finally([&] { return while_building_catalog(self, a[1], run_child); },
                            [&] { database_requests.finish(); }),
                2);
            long returncode = child.attr("returncode").cast<long>();
            py::object out = outputs[0], err = with_how_dbt_ended(outputs[1], returncode);
            // dbt's failing tests print none of the error markers and only exit non-zero, so the exit status
            // counts too.
            bool success =
                !truthy(global(g, "DBTError").attr("has_dbt_error")(out)) && py::len(err) == 0 && returncode == 0;
            return py::make_tuple(out, err, py::bool_(success));
        },
        {.return_annotation = generic(g, "Tuple", py::make_tuple(str_t, str_t, bool_t))});
}

void define_parse_compile(ClassBuilder& cls, py::dict g) {
    py::object str_t = builtin("str"), bool_t = builtin("bool"), int_t = builtin("int");
    py::object triple = generic(g, "Tuple", py::make_tuple(str_t, str_t, bool_t));
    py::object opt_int = generic(g, "Optional", int_t);

    cls.method(
        "dbt_parse", {arg("self")},
        [g](Args& a) -> py::object {
            py::object self = a[0];
            if (!truthy(self.attr("dbt1_5"))) {
                py::list command;
                command.append("parse");
                command.append("--write-manifest");
                return self.attr("run_dbt_command")(command, py::arg("write_json") = true);
            }
            py::list command;
            command.append("parse");
            py::object argv = self.attr("generate_run_dbt_command")(command, py::arg("write_json") = true);
            py::object ran = project::run_while_macro_files_go(g, self, [&] {
                return with_block(global(g, "suppress_stdout")(),
                                  [&](py::object) { return self.attr("dbt_runner")(argv); });
            });
            py::sequence values = ran;
            // Keep dbt's in-memory manifest only from a parse that worked, for later in-process runs.
            if (truthy(values[2])) self.attr("manifest_obj") = values[3];
            return py::make_tuple(values[0], values[1], values[2]);
        },
        {.return_annotation = triple});

    cls.method(
        "dbt_compile",
        {arg("self"), arg_ann("node_ids", generic(g, "Optional", generic(g, "List", str_t))),
         arg_ann("write_json", bool_t, py::bool_(true)), arg_ann("dbt_cache", bool_t, py::bool_(false)),
         arg_ann("predecessor_depth", opt_int, py::int_(0)), arg_ann("successor_depth", opt_int, py::int_(0)),
         arg("update_manifest", py::bool_(false)), arg("prevent_recursion", py::bool_(true)),
         arg("defer", py::bool_(false))},
        [](Args& a) -> py::object {
            py::object self = a[0], node_ids = a[1];
            py::list command;
            command.append("compile");
            if (truthy(a[7])) command.append("-f");
            if (truthy(node_ids)) {
                command.append("-s");
                for (py::handle id : self.attr("get_node_list")(node_ids, a[4], a[5]))
                    command.append(cli::node_selector(id));
            }
            py::object ran = self.attr("run_dbt_command")(command, py::arg("write_json") = a[2],
                                                          py::arg("dbt_cache") = a[3], py::arg("defer") = a[8]);
            if (truthy(a[6])) self.attr("mount_manifest")(py::arg("force_read") = true);
            return ran;
        },
        {.return_annotation = triple});
}

void define_sql_lookup(ClassBuilder& cls, py::dict g, Py p) {
    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object error_list = generic(g, "List", g["ZolvaneCliError"]);

    auto record = [g](py::handle self, py::handle errors, py::handle node_id, const char* type, py::object msg) {
        py::object kind = global(g, "ZolvaneErrorType").attr(type);
        errors.attr("append")(global(g, "ZolvaneCliError")(py::arg("node_id") = node_id, py::arg("type") = kind,
                                                           py::arg("msg") = msg,
                                                           py::arg("dialect") = self.attr("dialect")));
    };

    cls.method("get_compiled_sql_path",
               {arg("self"), arg_ann("node_id", str_t), arg_ann("force_read", bool_t, py::bool_(false)),
                arg_ann("errors", error_list, py::list()), arg_ann("get_run_sql", bool_t, py::bool_(false))},
               [p, record](Args& a) -> py::object {
                   py::object self = a[0], node_id = a[1];
                   self.attr("mount_manifest")(py::arg("force_read") = a[2]);
                   py::object manifest = self.attr("manifest");
                   py::object nodes = manifest["nodes"];
                   py::object node = py::none();
                   if (nodes.contains(node_id)) {
                       node = nodes[node_id];
                   } else {
                       py::object disabled = manifest["disabled"];
                       if (disabled.contains(node_id) && truthy(disabled[node_id]))
                           node = disabled[node_id][py::int_(0)];
                   }
                   if (node.is_none()) {
                       record(self, a[3], node_id, "FILE_NOT_FOUND",
                              str("Node not found: ") + str(cli::node_selector(node_id)));
                       return py::none();
                   }
                   py::object base = self.attr(truthy(a[4]) ? "run_sql_path" : "compiled_sql_path");
                   py::object package = node_id.attr("split")(".")[py::int_(1)];
                   py::object file_path = node["original_file_path"];
                   // A manifest may come from a download and say anything: its paths stay inside the tree of
                   // their package, and the project's model file inside the project.
                   if (p.leads_outside(base, package) || p.leads_outside(p.join(base, package), file_path)) {
                       record(self, a[3], node_id, "FILE_NOT_FOUND",
                              str("File path of ") + str(cli::node_selector(node_id)) +
                                  str(" leads outside the project: ") + str(file_path));
                       return py::none();
                   }
                   return p.join(base, package, file_path);
               });

    cls.method(
        "get_compiled_sql",
        {arg("self"), arg_ann("node_id", str_t), arg_ann("force_read", bool_t, py::bool_(false)),
         arg_ann("errors", error_list, py::list()), arg_ann("get_run_sql", bool_t, py::bool_(false)),
         arg_ann("defer", bool_t, py::bool_(false)), arg_ann("run_if_necessary", bool_t, py::bool_(true))},
        [g, p, record](Args& a) -> py::object {
            py::object self = a[0], node_id = a[1], errors = a[3];
            bool get_run_sql = truthy(a[4]), defer = truthy(a[5]), run_if_necessary = truthy(a[6]);
            py::object sql_abs_location = self.attr("get_compiled_sql_path")(node_id, a[2], errors, a[4]);
            if (sql_abs_location.is_none()) return py::none();
            bool present = p.exists(sql_abs_location);
            // Compiled SQL older than its model's file was compiled from an earlier version of the model, unless
            // the manifest shows it compiled from the file as it is (the file's times changed, not its content).
            auto outdated = [&] {
                return !get_run_sql && present && p.model_file_is_newer(self, node_id, sql_abs_location) &&
                       !cli::compiled_as_recorded(self, node_id, Py::read_text(sql_abs_location));
            };
            // dbt writes no compiled file for a snapshot but keeps its compiled code in the manifest.
            auto snapshot_code = [&](py::handle manifest) -> py::object {
                py::object node = manifest["nodes"].attr("get")(node_id);
                if (node.is_none() || !node.attr("get")("resource_type").equal(py::str("snapshot")))
                    return py::none();
                py::object code = node.attr("get")("compiled_code");
                return py::isinstance<py::str>(code) ? code : py::none();
            };
            py::object manifest_path = self.attr("manifest_path");
            auto manifest_time = [&] { return p.exists(manifest_path) ? p.mtime(manifest_path) : py::none(); };
            // A compile is as dbt would run the project next: with the target and vars it was built with, else
            // with dbt's defaults, which the record says where other ones could change the SQL.
            auto compile_options = [&] {
                py::object options = cli::build_options(self);
                if (!options.is_none()) return options;
                if (cli::target_or_vars_can_change_sql(self, node_id))
                    record(self, errors, node_id, "MISCELLANEOUS_ERROR",
                           str("Compiled SQL of ") + str(cli::node_selector(node_id)) +
                               str(" was compiled with the profile's default target and no vars: the target folder "
                                   "holds no run results of the dbt command that wrote its manifest, which would "
                                   "say those the project was built with"));
                return py::object(py::list());
            };
            py::object manifest_written = py::none();
            try {
                bool snapshot = false;
                if (!get_run_sql && !defer && !present) {
                    // The code is outdated when the snapshot's file changed after the manifest was written.
                    manifest_written = manifest_time();
                    py::object code = snapshot_code(self.attr("manifest"));
                    if (!code.is_none() &&
                        (manifest_written.is_none() || !p.model_file_is_newer(self, node_id, manifest_path)))
                        return code;
                    py::object node = self.attr("manifest")["nodes"].attr("get")(node_id);
                    snapshot = py::isinstance<py::dict>(node) &&
                               node.attr("get")("resource_type").equal(py::str("snapshot"));
                }
                bool missing = false;
                bool was_outdated = run_if_necessary && outdated();
                // What the compile below writes is current, whatever the model file's time says (a clock ahead,
                // an unpacked archive): only a file left as it was stays outdated.
                py::object written = was_outdated ? p.mtime(sql_abs_location) : py::none();
                if (!present || defer || was_outdated) {
                    if (get_run_sql) {
                        self.attr("generate_run_sql_files")();
                    } else if (snapshot && run_if_necessary && truthy(self.attr("dbt1_5"))) {
                        py::object code = cli::compile_snapshot_code(self, node_id, compile_options());
                        if (!code.is_none()) return code;
                    } else if (run_if_necessary) {
                        // Only a deferred compile, and a snapshot's where dbt reports no compiled node (before
                        // 1.5), write their artifacts, which they read back: those of a compile of one node would
                        // replace the user's with a manifest in which that node alone is compiled.
                        bool write_json = defer || snapshot;
                        py::object ran = cli::compile_node(self, node_id, compile_options(), write_json, defer);
                        if (was_outdated && p.mtime(sql_abs_location).equal(written)) {
                            // The compile failed: the SQL on disk is what there is, and the record says why.
                            record(self, errors, node_id, "MISCELLANEOUS_ERROR",
                                   str("Compiled SQL of ") + str(cli::node_selector(node_id)) +
                                       str(" may be outdated: its model file is newer, and compiling it again "
                                           "failed: ") +
                                       cli::compile_failure(ran[py::int_(0)], ran[py::int_(1)]));
                        }
                        // A snapshot's code is in the manifest the compile wrote, current as a compiled file is.
                        if (!p.exists(sql_abs_location) && !manifest_time().equal(manifest_written)) {
                            py::object code = snapshot_code(global(g, "load_orjson")(manifest_path));
                            if (!code.is_none()) return code;
                        }
                    } else {
                        missing = true;
                    }
                }
                if (!missing) return Py::read_text(sql_abs_location);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
            }
            record(self, errors, node_id, "FILE_NOT_FOUND",
                   str(get_run_sql ? "Run" : "Compiled") + str(" SQL not found for ") +
                       str(cli::node_selector(node_id)));
            return py::none();
        },
        {.return_annotation = generic(g, "Optional", str_t)});
}

void define_graph(ClassBuilder& cls, py::dict g) {
    py::object str_t = builtin("str"), bool_t = builtin("bool");

    cls.method("build_model_graph",
               {arg("self"), arg_ann("include_sources", bool_t, py::bool_(false)), arg("rebuild", py::bool_(false))},
               [g](Args& a) -> py::object {
                   py::object self = a[0];
                   if (py::hasattr(self, "model_graph") && !truthy(a[2])) return py::none();
                   self.attr("mount_manifest")();
                   py::object table_dag_adj = global(g, "nx").attr("DiGraph")();
                   py::dict parent_map = self.attr("manifest")["parent_map"];
                   // Added in bulk, in the order that adding each child and then its edges would meet them (the
                   // graph's node and neighbour order), which one call per node and edge made slow.
                   py::dict nodes;
                   py::list edges;
                   for (auto [child, parents] : parent_map) {
                       nodes[child] = py::none();
                       for (py::handle parent : parents) {
                           nodes[parent] = py::none();
                           edges.append(py::make_tuple(child, parent));
                       }
                   }
                   table_dag_adj.attr("add_nodes_from")(nodes);
                   table_dag_adj.attr("add_edges_from")(edges);
                   py::tuple kept = truthy(a[1]) ? py::make_tuple("model.", "analysis", "snapshot", "source.", "seed.")
                                                 : py::make_tuple("model.", "analysis", "snapshot");
                   py::set nodes_to_include;
                   for (py::handle node : table_dag_adj.attr("nodes"))
                       if (truthy(node.attr("startswith")(kept))) nodes_to_include.add(node);
                   py::object nodes_to_remove =
                       py::set(table_dag_adj.attr("nodes")).attr("difference")(nodes_to_include);
                   for (py::handle node : nodes_to_remove)
                       global(g, "remove_node_and_reconnect")(table_dag_adj, node);
                   self.attr("model_graph") = table_dag_adj;
                   return py::none();
               });

    cls.method(
        "get_relation_name", {arg("self"), arg_ann("node_id", str_t)},
        [](Args& a) -> py::object {
            py::object self = a[0], node_id = a[1];
            self.attr("mount_manifest")();
            const char* section = truthy(node_id.attr("startswith")("source.")) ? "sources" : "nodes";
            py::object entry = self.attr("manifest")[section].attr("get")(node_id);
            if (!truthy(entry)) return py::none();
            py::object relation_name = entry.attr("get")("relation_name");
            if (!relation_name.is_none()) return relation_name;
            py::object database = entry.attr("get")("database"), schema = entry.attr("get")("schema");
            py::object name = entry.attr("get")("name");
            if (database.is_none() || schema.is_none() || name.is_none()) return py::none();
            py::object alias = entry.attr("get")("alias");
            py::object tbl_name = alias.is_none() ? name : alias;
            py::object dialect = self.attr("dialect");
            bool backquoted = dialect.equal(str("bigquery")) || dialect.equal(str("databricks"));
            py::str sep = backquoted ? str("`.`") : str(".");
            py::object joined = sep.attr("join")(py::make_tuple(database, schema, tbl_name));
            return backquoted ? py::object(str("`") + joined + str("`")) : joined;
        },
        {.return_annotation = generic(g, "Optional", str_t)});
}

// dbt keeps its event manager in dbt.events.functions up to 1.7; 1.8 moved it to dbt_common, first as the
// module global EVENT_MANAGER and later behind get_event_manager().
py::object dbt_event_manager() {
    for (const char* module : {"dbt_common.events.functions", "dbt.events.functions"}) {
        try {
            py::object m = py::module_::import(module);
            if (py::hasattr(m, "EVENT_MANAGER")) return m.attr("EVENT_MANAGER");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return import_from("dbt_common.events.event_manager_client", "get_event_manager")();
}

// From 1.8 on, dbt resolves env_var() in profiles through an invocation context that only its own command line
// sets up; outside a dbt run it has to be set from the process environment.
void set_dbt_invocation_context(py::dict g) {
    py::object context;
    try {
        context = py::module_::import("dbt_common.context");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    context.attr("set_invocation_context")(global(g, "os").attr("environ"));
}

void define_connection(ClassBuilder& cls, py::dict g) {
    cls.method("get_dbt_connection", {arg("self")}, [g](Args& a) -> py::object {
        py::object self = a[0];
        py::object factory = py::module_::import("dbt.adapters.factory");
        py::object runtime_config = import_from("dbt.config", "RuntimeConfig");
        py::object event_manager = dbt_event_manager();
        py::object set_from_args = import_from("dbt.flags", "set_from_args");

        py::object profiles_dir = self.attr("get_profiles_dir")();
        set_dbt_invocation_context(g);
        py::object args = global(g, "DBTArgs")(profiles_dir, self.attr("dbt_root_path"), py::none(), py::none(),
                                                py::dict(), py::none());
        set_from_args(args.attr("to_namespace")(), args);
        py::tuple parts = runtime_config.attr("collect_parts")(args);
        py::object config = runtime_config.attr("from_parts")(parts[0], parts[1], args);
        factory.attr("reset_adapters")();

        // From 1.8 on the registration also takes the multiprocessing context dbt runs its threads with.
        py::object register_adapter = factory.attr("register_adapter");
        py::object params = global(g, "inspect").attr("signature")(register_adapter).attr("parameters");
        bool wants_context = params.contains("mp_context");
        py::object loggers = event_manager.attr("loggers");
        event_manager.attr("loggers") = py::list();
        try_finally(
            [&]() -> py::object {
                if (wants_context)
                    return register_adapter(config, global(g, "multiprocessing").attr("get_context")("spawn"));
                return register_adapter(config);
            },
            [&] { event_manager.attr("loggers") = loggers; });
        py::object adapter = factory.attr("get_adapter")(config);

        py::object letters = global(g, "string").attr("ascii_letters");
        py::object choice = global(g, "random").attr("choice");
        py::list name_chars;
        for (int i = 0; i < 100; ++i) name_chars.append(choice(letters));
        py::object name = str("").attr("join")(name_chars);
        self.attr("connection") = adapter.attr("connections").attr("set_connection_name")(name);
        return py::none();
    });
}

// Attributes an instance gains as it is built and used; only max_threads has a value on the class.
py::dict attribute_declarations(py::dict g) {
    py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool");
    py::object any = g["Any"];
    py::object mapping = generic(g, "Dict", py::make_tuple(str_t, any));
    py::dict d;
    d["max_threads"] = int_t;
    d["dbt_root_path"] = str_t;
    d["dialect"] = g["DBTDialect"];
    d["version"] = g["DBTVersion"];
    d["version_tuple"] = generic(g, "Tuple", py::make_tuple(int_t, py::ellipsis()));
    d["dbt1_5"] = bool_t;
    d["dbt1_6"] = bool_t;
    d["dbt_project_yml"] = generic(g, "Optional", mapping);
    for (const char* name : {"target_path", "manifest_path", "catalog_path", "compiled_sql_path", "run_sql_path",
                             "run_results_path", "macro_path"})
        d[name] = str_t;
    d["deferral_target_path"] = generic(g, "Optional", str_t);
    d["dbt_profiles_dir"] = str_t;
    d["env_vars"] = generic(g, "Dict", py::make_tuple(str_t, str_t));
    d["manifest"] = mapping;
    d["catalog"] = mapping;
    d["manifest_obj"] = any;
    d["model_graph"] = g["nx"].attr("DiGraph");
    d["run_results"] = generic(g, "Optional", mapping);
    d["packages_path"] = str_t;
    d["db"] = str_t;
    d["connection"] = any;
    return d;
}

void body(py::dict g) {
    bind_imports(g);
    g["yaml"] = global(g, "YAML")();
    g["yaml"].attr("indent")(py::arg("mapping") = 2, py::arg("sequence") = 4, py::arg("offset") = 2);
    project::define_dbt_args(g);

    Py p{g};
    ClassBuilder cls(g, "DBTProject");
    cls.set("__annotations__", attribute_declarations(g));
    cls.set("max_threads", py::int_(4));
    for (const char* name : kOperationOrder) cls.set(name, py::none());
    define_construction(cls, g, p);
    define_paths(cls, g, p);
    define_runners(cls, g, p);
    define_parse_compile(cls, g);
    define_sql_lookup(cls, g, p);
    define_graph(cls, g);
    define_connection(cls, g);
    project::add_operations(cls, g);
    py::object project_class = cls.finish();
    // An operation the class does not (yet) define leaves no placeholder behind.
    for (const char* name : kOperationOrder)
        if (project_class.attr("__dict__")[name].is_none()) py::delattr(project_class, name);
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.project", zv::body);
