// Operations of `DBTProject`: dbt argument vectors and runs, artifacts, node selection, project paths, the
// profile, run SQL generation and the decorator factories; and the record `DBTArgs`.
#include "zolvane/cli/project/project_ops.hpp"

#include "support/builtins.hpp"
#include "support/with_block.hpp"
#include "support/wrappers.hpp"
#include "zolvane/cli/dbt/arguments/command_line.hpp"
#include "zolvane/cli/dbt/arguments/node_selectors.hpp"
#include "zolvane/cli/dbt/generated_macros/macro_files.hpp"
#include "zolvane/cli/project/artifact_shape.hpp"
#include "zolvane/cli/project/compiled_sql.hpp"
#include "zolvane/cli/project/held_database.hpp"
#include "zolvane/cli/project/private_profiles.hpp"
#include "zolvane/cli/whole_files/catalog_lock.hpp"
#include "zolvane/cli/whole_files/whole_writes.hpp"

#include <string>
#include <utility>

namespace zv::project {
namespace {

py::object os_path(py::dict g) { return global(g, "os").attr("path"); }

py::object join(py::dict g, py::handle a, py::handle b) { return os_path(g).attr("join")(a, b); }

bool exists(py::dict g, py::handle path) { return truthy(os_path(g).attr("exists")(path)); }

bool has(py::handle obj, const char* name) { return py::hasattr(obj, name); }

// `[value]`.
py::list one(py::handle value) {
    py::list out;
    out.append(value);
    return out;
}

// `fn(*args, **kwargs)`.
py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `(first, *rest)` as a tuple.
py::tuple prepend(py::handle first, py::tuple rest) {
    py::tuple out(rest.size() + 1);
    out[0] = first;
    for (size_t i = 0; i < rest.size(); ++i) out[i + 1] = rest[i];
    return out;
}

// Unpacks an iterable into exactly `n` values, with Python's messages.
std::vector<py::object> unpack(py::handle value, size_t n) {
    std::vector<py::object> out;
    for (py::handle item : py::iter(value)) {
        if (out.size() == n)
            raise(py::handle(PyExc_ValueError), "too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (out.size() < n)
        raise(py::handle(PyExc_ValueError), "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                                std::to_string(out.size()) + ")");
    return out;
}

// The profiles.yml that the project's dbt runs read: the one in its profiles directory, whatever
// DBT_PROFILES_DIR says by now.
py::object profiles_file(py::dict g, py::handle self) {
    return join(g, self.attr("dbt_profiles_dir"), py::str("profiles.yml"));
}

// The text of dbt's output from `said` up to its next log line, stripped.
py::object up_to_next_log_line(py::dict g, py::handle said) {
    py::object next_log_line = py::str(R"(\n\d\d:\d\d:\d\d )");
    return global(g, "re").attr("split")(next_log_line, said, 1)[py::int_(0)].attr("strip")();
}

// The error that ended the dbt invocation itself, as dbt put it after "Encountered an error:" (a model's error
// is reported as dbt goes on), or None.
py::object ending_error(py::dict g, py::handle out) {
    py::tuple encountered = out.attr("partition")("Encountered an error:\n");
    return truthy(encountered[1]) ? up_to_next_log_line(g, encountered[2]) : py::none();
}

// Why a dbt run failed, as dbt put it: the error it says it encountered, else the text after its first error
// marker, either up to its next log line; else its standard error. Empty when it says nothing; a database file
// that another process holds is told as that.
py::object dbt_failure_reason(py::dict g, py::handle ran) {
    if (!py::isinstance<py::tuple>(ran) || py::len(ran) != 3) return py::str("");
    py::tuple triple = py::reinterpret_borrow<py::tuple>(ran);
    py::object out = triple[0], err = triple[1];
    py::object reason = ending_error(g, out);
    if (reason.is_none()) {
        py::object said = global(g, "DBTError").attr("extract_dbt_error")(out);
        if (!said.is_none()) reason = up_to_next_log_line(g, said);
    }
    if (reason.is_none() || !truthy(reason)) reason = err.attr("strip")();
    return cli::told_held_database(reason);
}

// Whether `attr` is loaded and neither a fresh read nor a fresh run is asked for: mounting it does nothing.
bool mounted(py::handle self, const char* attr, bool force_read, bool force_run) {
    return has(self, attr) && !force_run && !force_read;
}

// Mounts one artifact: loads `attr` from the file at `path_attr`, running `generator` (the dbt `step`) first when
// the file is missing or a fresh run is asked for. A run that leaves no file to load is reported with dbt's reason
// rather than as a bare missing file.
void mount(py::dict g, py::object self, const char* attr, const char* path_attr, const char* generator,
           const char* step, bool read, bool force_read, bool force_run) {
    if (mounted(self, attr, force_read, force_run)) return;
    py::object path = self.attr(path_attr);
    py::object ran;
    if (force_run || !exists(g, path)) ran = self.attr(generator)();
    if (read) {
        if (ran && !exists(g, path)) {
            py::object reason = dbt_failure_reason(g, ran);
            if (!truthy(reason)) reason = py::str("{} was not written").format(path);
            raise(PyExc_FileNotFoundError, py::str("{} failed: {}").format(step, reason));
        }
        self.attr(attr) = cli::load_artifact(global(g, "load_orjson"), self.attr(path_attr));
    } else if ((force_read || force_run) && has(self, attr)) {
        if (PyObject_DelAttrString(self.ptr(), attr) < 0) throw py::error_already_set();
    }
}

// The directory `key` of dbt_project.yml names, or `fallback` under the project root.
py::object project_dir_setting(py::dict g, py::object self, const char* key, const char* fallback) {
    py::object root = self.attr("dbt_root_path");
    py::object doc = self.attr("dbt_project_yml");
    if (truthy(doc) && doc.contains(key)) return join(g, root, doc[key]);
    return join(g, root, py::str(fallback));
}

py::object macro_path(py::dict g, py::object self) {
    py::object root = self.attr("dbt_root_path");
    py::object fallback = join(g, root, py::str("macros"));
    py::object doc = self.attr("dbt_project_yml");
    if (!truthy(doc) || !doc.contains("macro-paths")) return fallback;
    py::list candidates;
    for (py::handle entry : doc["macro-paths"]) candidates.append(join(g, root, entry));
    // The default folder wins when it is listed; an empty list means the default as well.
    if (candidates.contains(fallback) || candidates.empty()) return fallback;
    return candidates[0];
}

py::object generate_run_dbt_command(py::dict g, py::object self, py::object command, py::object cli_args,
                                    bool write_json, bool dbt_cache, bool defer) {
    py::list words;
    for (py::handle item : command) words.append(item);
    if (!cli_args.is_none())
        for (py::handle item : cli_args) words.append(item);
    dbt::DbtCommand read = dbt::read_dbt_command(words);
    py::object word = read.first;
    if (word.is_none()) raise(py::handle(PyExc_IndexError), "No dbt command given (such as run, build or docs generate)");

    bool dbt1_5 = truthy(self.attr("dbt1_5"));
    py::list vector;
    if (!write_json) vector.append("--no-write-json");
    vector.append("--no-use-colors");
    if (!dbt1_5) vector.append("--no-anonymous-usage-stats");
    // dbt-duckdb builds the catalog from the environment of the connection that filling dbt's cache opens: a
    // docs generate keeps the cache, or its catalog is empty.
    if (!dbt_cache && !dbt::builds_catalog(read))
        vector.append(dbt1_5 ? "--no-populate-cache" : "--cache-selected-only");
    for (py::handle item : words) vector.append(item);

    if (defer && global(g, "DEFER_ELIGIBLE").contains(word)) {
        py::object state = py::getattr(self, "deferral_target_path", py::none());
        if (!truthy(state)) raise(py::handle(PyExc_Exception), "No deferral target path specified");
        vector.append("--defer");
        vector.append("--state");
        vector.append(state);
    }
    py::object target = self.attr("target_path");
    if (!global(g, "NOT_TARGET_ELIGIBLE").contains(word) && truthy(target)) {
        vector.append("--target-path");
        vector.append(target);
    }
    return vector;
}

py::object run_dbt_command(py::dict g, py::object self, Args& a) {
    py::object vector = self.attr("generate_run_dbt_command")(a[1], a[2], a[3], a[4], a[6]);
    bool in_process = truthy(self.attr("dbt1_5")) && !truthy(a[7]);
    return run_while_macro_files_go(g, self, [&] {
        py::object triple = with_block(global(g, "suppress_stdout")(), [&](py::object) -> py::object {
            if (in_process) {
                auto four = unpack(self.attr("dbt_runner")(vector, py::arg("use_manifest_obj") = a[5]), 4);
                return py::make_tuple(four[0], four[1], four[2]);
            }
            auto three = unpack(self.attr("dbt_cli")(vector), 3);
            return py::make_tuple(three[0], three[1], three[2]);
        });
        auto values = unpack(triple, 3);
        // Anything on stderr fails the run, whatever the runner said.
        if (py::len(values[1]) > 0) values[2] = py::bool_(false);
        return py::object(py::make_tuple(values[0], values[1], values[2]));
    });
}

// Waits for `child` to end after a termination request, killing it when it does not.
void stop(py::object child) {
    child.attr("terminate")();
    child.attr("join")(5);
    if (truthy(child.attr("is_alive")())) {
        child.attr("kill")();
        child.attr("join")();
    }
}

// Run SQL children come from a fork server: a process that starts once, single-threaded, with the project model
// and dbt loaded, and forks each child. A fork of the caller itself could inherit a lock that one of its threads
// (dbt's, the analytics client's, the log shipper's) held at that moment, and hang on it.
py::object child_process_context(py::dict g) {
    py::object context = global(g, "multiprocessing").attr("get_context")("forkserver");
    py::list preload;
    preload.append("zolvane.cli.project");
    preload.append("dbt.cli.main");
    context.attr("set_forkserver_preload")(preload);
    return context;
}

// Runs dbt "run" for one node in a child and judges the node by the appearance of its run SQL file. The child gets
// a copy of the project and the caller's environment as they are now.
bool run_one_node(py::dict g, py::object context, py::object self, py::object path, py::list child_command,
                  py::object write_json, py::object dbt_cache, double time_limit, double time_increment) {
    py::object os = global(g, "os");
    py::object time = global(g, "time");
    if (exists(g, path)) os.attr("remove")(path);
    py::dict kwargs;
    kwargs["write_json"] = write_json;
    kwargs["dbt_cache"] = dbt_cache;
    kwargs["use_manifest_obj"] = true;
    py::object environ = py::dict(os.attr("environ"));
    py::object child = context.attr("Process")(py::arg("target") = global(g, "_run_dbt_command_in_child"),
                                               py::arg("args") = py::make_tuple(self, environ, child_command, kwargs));
    child.attr("start")();
    child.attr("join")(time_limit);
    double elapsed = 0;
    while (true) {
        if (exists(g, path)) {
            // dbt may still be writing the file: let its size settle before the child is stopped.
            py::object last = py::none();
            while (truthy(child.attr("is_alive")()) && elapsed <= time_limit) {
                py::object size = os.attr("path").attr("getsize")(path);
                if (truthy(size) && size.equal(last)) break;
                last = size;
                elapsed += time_increment;
                time.attr("sleep")(time_increment);
            }
            stop(child);
            return true;
        }
        if (elapsed > time_limit || !truthy(child.attr("is_alive")())) {
            // A child given up on must not go on writing the target folder beside the next one.
            stop(child);
            return false;
        }
        elapsed += time_increment;
        time.attr("sleep")(time_increment);
    }
}

py::object generate_run_sql_files(py::dict g, py::object self, Args& a) {
    py::object node_ids = a[1], write_json = a[2], dbt_cache = a[3];
    double time_limit = py::float_(a[8]).cast<double>();
    double time_increment = py::float_(a[9]).cast<double>();

    self.attr("mount_manifest")(py::arg("force_run") = true);
    py::list command;
    command.append("run");
    if (truthy(a[7])) command.append("-f");
    py::list node_list = truthy(node_ids) ? py::list(self.attr("get_node_list")(node_ids, a[4], a[5]))
                                          : py::list(self.attr("manifest")["nodes"].attr("keys")());

    py::dict outcomes;
    py::object context = child_process_context(g);
    for (py::handle id : node_list) {
        py::object name = cli::node_selector(id);
        py::object path = self.attr("get_compiled_sql_path")(id, py::arg("get_run_sql") = true);
        if (path.is_none()) {
            // Not in the manifest: nothing to run, and no reason to give up on the other nodes.
            outcomes[id] = false;
            continue;
        }
        py::list child_command = command + py::list(py::make_tuple("-s", name));
        outcomes[id] =
            run_one_node(g, context, self, path, child_command, write_json, dbt_cache, time_limit, time_increment);
    }
    if (truthy(a[6])) self.attr("mount_manifest")(py::arg("force_read") = true);
    bool success = true;
    for (auto item : outcomes) success = success && truthy(item.second);
    return py::make_tuple(global(g, "json").attr("dumps")(outcomes), py::str(""), py::bool_(success));
}

// --- decorators -----------------------------------------------------------------------------------------------

const std::string kClass = "DBTProject";

// A wrapper that takes over `wrapped`'s identity, as `functools.wraps(wrapped)(wrapper)` does.
py::object wraps(py::dict g, py::object wrapped, py::object wrapper) {
    return global(g, "functools").attr("wraps")(wrapped)(wrapper);
}

// Applies a profile patch configuration's rules for one dialect to the target mapping.
void apply_rules(py::object config, py::object target) {
    for (py::handle key : config) {
        py::object rule = config[key];
        if (target.contains(key) || rule.contains("add_if_missing")) {
            target[key] = rule["value"];
        } else if (rule.contains("alternative_keys")) {
            for (py::handle alt : rule["alternative_keys"]) {
                if (target.contains(alt)) {
                    target[alt] = rule["value"];
                    break;
                }
            }
        }
    }
}

// The call runs with the project's dbt runs given a private profiles folder of its own, which holds the patched
// copy of the profile: the user's profiles.yml is never changed, so neither a run killed outright nor another
// command reading it at the same time (an editor's compile) ever sees the patch. dbt takes a relative path in a
// profile (a DuckDB file) from the project folder it runs in and env_var() from the environment, wherever the
// profile lies.
py::object profile_patching_wrapper(py::dict g, py::object config_by_dialect, py::object method, Args& a) {
    py::object self = a[0];
    py::tuple call_args = prepend(self, a[1]);
    py::object config = config_by_dialect.attr("get")(self.attr("dialect"), py::dict());
    if (config.equal(py::dict())) return call(method, call_args, a[2]);

    auto pair = unpack(self.attr("get_profile_target")(), 2);
    py::object users_folder = self.attr("dbt_profiles_dir");
    return cli::with_private_profiles_folder([&](py::handle folder) {
        return try_finally(
            [&] {
                self.attr("dbt_profiles_dir") = folder;
                apply_rules(config, pair[1]);
                self.attr("update_profile")(cli::profiles_of_the_project(self, pair[0]));
                return call(method, call_args, a[2]);
            },
            [&] { self.attr("dbt_profiles_dir") = users_folder; });
    });
}

py::object schema_wrapper(py::dict g, py::object schema_arg_name, py::object func, Args& a) {
    py::object bound = call_with(global(g, "inspect").attr("signature")(func).attr("bind"), a);
    bound.attr("apply_defaults")();
    py::object schema = bound.attr("arguments").attr("get")(schema_arg_name);
    if (schema.is_none())
        raise(py::handle(PyExc_ValueError), py::str("{} argument is required").format(schema_arg_name));
    py::object helper = global(g, "copy").attr("deepcopy")(global(g, "SCHEMA_HELPER"));
    for (py::handle dialect : helper)
        for (py::handle key : helper[dialect]) helper[dialect][key]["value"] = schema;
    py::object decorator = global(g, "DBTProject").attr("patch_profile_temporarily")(helper);
    return call_with(decorator(func), a);
}

// The debug form of a value for the generated script; an enumeration member becomes an expression that looks it
// up again, as its own debug form is no source text.
py::object render(py::handle value) {
    py::object enum_t = py::module_::import("enum").attr("Enum");
    if (py::isinstance(value, enum_t)) {
        py::object cls = py::type::of(value);
        return py::str("__import__('importlib').import_module({!r}).{}({!r})")
            .format(cls.attr("__module__"), cls.attr("__qualname__"), value.attr("value"));
    }
    return py::repr(value);
}

py::object join_texts(py::list parts) { return py::str(", ").attr("join")(parts); }

py::object module_patching_wrapper(py::dict g, py::object config_by_dialect, py::object method, Args& a) {
    py::object self = a[0];
    py::tuple args = a[1];
    py::dict kwargs = a[2];
    py::object config = config_by_dialect.attr("get")(self.attr("dialect"), py::dict());
    if (config.equal(py::dict())) return call(method, prepend(self, args), kwargs);

    py::object reverse_helper = global(g, "fix_imports")(config);
    return try_finally([&] {
        py::object inner = method;
        while (has(inner, "__wrapped__")) inner = inner.attr("__wrapped__");
        py::object source = global(g, "inspect").attr("getsource")(inner);
        py::object re = global(g, "re");
        py::list kept;
        for (py::handle line : source.attr("split")("\n"))
            if (re.attr("match")("^\\s*@", line).is_none()) kept.append(line);

        py::list args_parts, kwargs_parts, attribute_parts;
        for (py::handle value : args) args_parts.append(render(value));
        for (auto item : kwargs) kwargs_parts.append(py::str("{}={}").format(item.first, render(item.second)));
        for (auto item : py::dict(self.attr("__dict__")))
            attribute_parts.append(py::str("{}={}").format(item.first, render(item.second)));
        py::object args_repr = join_texts(args_parts), kwargs_repr = join_texts(kwargs_parts);

        py::str script = py::str(
                             "from zolvane.cli.project import DBTProject\n\n"
                             "from typing import *\n"
                             "class DecoratorHelper(DBTProject):\n"
                             "{}\n\n"
                             "DecoratorHelper({}).{}({}{}{})\n")
                             .format(py::str("\n").attr("join")(kept), join_texts(attribute_parts),
                                     method.attr("__name__"), args_repr, truthy(args_repr) ? "," : "", kwargs_repr);
        py::object sys = global(g, "sys");
        py::object process =
            global(g, "subprocess")
                .attr("run")(py::list(py::make_tuple(sys.attr("executable"), "-c", script)),
                             py::arg("capture_output") = true,
                             py::arg("text") = true);
        return py::make_tuple(process.attr("stdout"), process.attr("stderr"), process.attr("returncode"));
    }, [&] { global(g, "reverse_fix_imports")(reverse_helper); });
}

using WrapperBody = py::object (*)(py::dict, py::object, py::object, Args&);

// A static decorator factory `factory(config)` -> `decorator(method)` -> `wrapper(...)`.
void decorator_factory(ClassBuilder& cls, py::dict g, const char* factory, Param config_param,
                       const char* decorator_name, const char* method_param, bool self_first, WrapperBody body) {
    std::string module = cls.module_name();
    std::string decorator_qualname = kClass + "." + factory + ".<locals>." + decorator_name;
    cls.staticmethod(factory, {config_param}, [=](Args& f) -> py::object {
        Body decorate = closure([=](Args& d, py::handle config) -> py::object {
            py::object method = d[0];
            std::string qualname = decorator_qualname + ".<locals>.wrapper";
            Body run = closure(
                [=](Args& w, py::object config, py::object method) { return body(g, config, method, w); }, config,
                method);
            if (!self_first) return make_wrapper(g, qualname, method, run);
            return wraps(g, method, make_function(module, qualname, {arg("self"), star_args(), star_kwargs()}, run));
        }, f[0]);
        return make_function(module, decorator_qualname, {arg(method_param)}, decorate);
    });
}

}  // namespace

py::object run_while_macro_files_go(py::dict g, py::handle self, const std::function<py::object()>& run) {
    constexpr int kAttempts = 3;
    py::object ran = run();
    for (int attempt = 1; attempt < kAttempts && !truthy(ran[py::int_(2)]); ++attempt) {
        // The error that ended dbt itself, not a model's: a Python model may open a missing file of that name.
        py::object error = ending_error(g, py::str(ran[py::int_(0)]) + py::str(ran[py::int_(1)]));
        if (error.is_none() || !dbt::lost_a_macro_file_of_another_run(self.attr("dbt_root_path"),
                                                                       self.attr("macro_path"), error))
            break;
        ran = run();
    }
    return ran;
}

void define_dbt_args(py::dict g) {
    py::object optional = global(g, "Optional"), str_t = builtin("str");
    py::dict annotations;
    annotations["profiles_dir"] = str_t;
    annotations["project_dir"] = str_t;
    annotations["profile"] = optional[str_t];
    annotations["target"] = optional[str_t];
    annotations["vars"] = global(g, "Dict")[py::make_tuple(str_t, global(g, "Any"))];
    annotations["threads"] = optional[builtin("int")];

    ClassBuilder cls(g, "DBTArgs");
    cls.set("__annotations__", annotations);
    cls.set("profile", py::none());
    cls.set("target", py::none());
    cls.set("vars", global(g, "field")(py::arg("default_factory") = builtin("dict")));
    cls.set("threads", py::none());
    cls.method("to_namespace", {arg("self")}, [g](Args& a) -> py::object {
        return call(global(g, "Namespace"), py::tuple(), global(g, "asdict")(a[0]));
    });
    py::object plain = cls.finish();
    g["DBTArgs"] = global(g, "dataclass")(py::arg("frozen") = true)(plain);
}

void add_operations(ClassBuilder& cls, py::dict g) {
    py::object List = global(g, "List"), Optional = global(g, "Optional"), Tuple = global(g, "Tuple");
    py::object str_t = builtin("str"), bool_t = builtin("bool"), int_t = builtin("int");
    py::object str_list = List[str_t], opt_str_list = Optional[str_list], opt_int = Optional[int_t];
    py::object triple = Tuple[py::make_tuple(str_t, str_t, bool_t)];
    py::object F = py::bool_(false), T = py::bool_(true), None = py::none();

    cls.method("mount_manifest", {arg("self"), arg("read", T), arg("force_read", F), arg("force_run", F)},
               [g](Args& a) -> py::object {
                   mount(g, a[0], "manifest", "manifest_path", "dbt_parse", "dbt parse", truthy(a[1]), truthy(a[2]),
                         truthy(a[3]));
                   return py::none();
               });

    cls.method(
        "get_ancestors_and_descendants",
        {arg("self"), arg_ann("node_ids", str_list), arg_ann("predecessor_depth", opt_int),
         arg_ann("successor_depth", opt_int)},
        [g](Args& a) -> py::object {
            py::object self = a[0], add_parents = global(g, "add_parents");
            self.attr("build_model_graph")(py::arg("include_sources") = false);
            py::object graph = self.attr("model_graph");
            py::object ancestors =
                add_parents(graph, py::arg("cur_outs") = one(py::list()), py::arg("node_list") = a[1],
                            py::arg("depth_increases") = one(a[2]), py::arg("exclude_sources") = one(py::bool_(true)));
            return add_parents(graph.attr("reverse")(), py::arg("cur_outs") = one(ancestors[py::int_(0)]),
                               py::arg("node_list") = a[1], py::arg("depth_increases") = one(a[3]),
                               py::arg("exclude_sources") = one(py::bool_(true)))[py::int_(0)];
        },
        {.return_annotation = str_list});

    cls.method("mount_catalog", {arg("self"), arg("read", T), arg("force_run", F), arg("force_read", F)},
               [g](Args& a) -> py::object {
                   if (mounted(a[0], "catalog", truthy(a[3]), truthy(a[2]))) return py::none();
                   mount(g, a[0], "catalog", "catalog_path", "dbt_docs_generate", "dbt docs generate", truthy(a[1]),
                         truthy(a[3]), truthy(a[2]));
                   return py::none();
               });

    // The file is replaced whole: a reader (another command, a dbt docs server) never sees it half-written. A
    // catalog read, changed and written again stays one writer's at a time (`with_catalog_written`).
    cls.method("save_catalog", {arg("self")}, [g](Args& a) -> py::object {
        return cli::with_catalog_written(a[0], [&] {
            a[0].attr("mount_catalog")();
            py::object data = py::module_::import("orjson").attr("dumps")(a[0].attr("catalog"));
            cli::replace_file(a[0].attr("catalog_path"), "wb", [&](py::object f) { f.attr("write")(data); });
            return py::none();
        });
    });

    cls.method("get_project_yml_file", {arg("self")}, [g](Args& a) -> py::object {
        py::object self = a[0];
        py::object path = join(g, self.attr("dbt_root_path"), py::str("dbt_project.yml"));
        if (exists(g, path))
            self.attr("dbt_project_yml") = with_block(open_utf8(path, "r"),
                                                      [&](py::object f) { return global(g, "yaml").attr("load")(f); });
        else
            self.attr("dbt_project_yml") = py::none();
        return py::none();
    });

    cls.method("get_macro_path", {arg("self")}, [g](Args& a) -> py::object {
        a[0].attr("macro_path") = macro_path(g, a[0]);
        return a[0].attr("macro_path");
    });

    cls.method("get_packages_path", {arg("self")}, [g](Args& a) -> py::object {
        a[0].attr("packages_path") = project_dir_setting(g, a[0], "packages-install-path", "dbt_packages");
        return a[0].attr("packages_path");
    });

    cls.method("generate_run_dbt_command",
               {arg("self"), arg_ann("command", str_list), arg_ann("cli_args", opt_str_list, None),
                arg_ann("write_json", bool_t, F), arg_ann("dbt_cache", bool_t, F), arg("defer", F)},
               [g](Args& a) -> py::object {
                   return generate_run_dbt_command(g, a[0], a[1], a[2], truthy(a[3]), truthy(a[4]), truthy(a[5]));
               });

    cls.method("run_dbt_command",
               {arg("self"), arg_ann("command", str_list), arg_ann("cli_args", opt_str_list, None),
                arg_ann("write_json", bool_t, F), arg_ann("dbt_cache", bool_t, F),
                arg_ann("use_manifest_obj", bool_t, F), arg_ann("defer", bool_t, F), arg("force_terminal", F)},
               [g](Args& a) -> py::object { return run_dbt_command(g, a[0], a); }, {.return_annotation = triple});

    cls.method(
        "get_node_list",
        {arg("self"), arg_ann("node_ids", opt_str_list), arg_ann("predecessor_depth", opt_int),
         arg_ann("successor_depth", opt_int)},
        [](Args& a) -> py::object {
            py::object self = a[0], node_ids = a[1];
            if (!truthy(node_ids)) return py::list(self.attr("manifest")["nodes"].attr("keys")());
            if (py::len(node_ids) == 1) return node_ids;
            return self.attr("get_ancestors_and_descendants")(node_ids, a[2], a[3]);
        },
        {.return_annotation = str_list});

    cls.method(
        "dbt_docs_generate", {arg("self"), arg("compile", F)},
        [g](Args& a) -> py::object {
            py::object self = a[0];
            py::list command;
            command.append("docs");
            command.append("generate");
            if (!truthy(a[1])) command.append("--no-compile");
            // A run that fails leaves the catalog as it was (run_dbt_command).
            return self.attr("run_dbt_command")(command, py::arg("write_json") = true, py::arg("dbt_cache") = true);
        },
        {.return_annotation = triple});

    cls.method("get_run_results", {arg("self")}, [g](Args& a) -> py::object {
        py::object self = a[0], path = self.attr("run_results_path");
        self.attr("run_results") = exists(g, path) ? global(g, "load_orjson")(path) : py::none();
        return self.attr("run_results");
    });

    cls.method("dump_run_results_from_dir", {arg("self"), arg_ann("dir_path", str_t)}, [g](Args& a) -> py::object {
        py::object self = a[0];
        py::object results = global(g, "load_orjson")(join(g, a[1], py::str("run_results.json")));
        self.attr("run_results") = results;
        global(g, "save_orjson")(self.attr("run_results_path"), results);
        return py::none();
    });

    cls.method("update_profile",
               {arg("self"), arg_ann("details", global(g, "Dict")[py::make_tuple(str_t, global(g, "Any"))])},
               [g](Args& a) -> py::object {
                   py::object path = profiles_file(g, a[0]);
                   py::object details = a[1];
                   cli::replace_file(path, "w",
                                [&](py::object f) { global(g, "yaml").attr("dump")(details, f); });
                   return py::none();
               });

    py::object any_dict = global(g, "Dict")[py::make_tuple(str_t, global(g, "Any"))];
    decorator_factory(cls, g, "patch_module_temporarily", arg_ann("dialect_module_dict", any_dict), "decorator",
                      "method", true, module_patching_wrapper);
    decorator_factory(cls, g, "patch_profile_temporarily",
                      arg_ann("dialect_attribute_dict",
                              global(g, "Dict")[py::make_tuple(global(g, "DBTDialect"), global(g, "Any"))]),
                      "decorator", "method", true, profile_patching_wrapper);
    decorator_factory(cls, g, "set_schema_temporarily", arg("schema_arg_name"), "apply_decorator", "func", false,
                      schema_wrapper);

    // The body of a run SQL child. The fork server's environment dates from its start, so the child first takes
    // on the caller's.
    def(g, "_run_dbt_command_in_child", {arg("project"), arg("environ"), arg("command"), arg("kwargs")},
        [g](Args& a) -> py::object {
            py::object environ = global(g, "os").attr("environ");
            environ.attr("clear")();
            environ.attr("update")(a[1]);
            return call(a[0].attr("run_dbt_command"), py::make_tuple(a[2]), a[3]);
        });

    cls.method("generate_run_sql_files",
               {arg("self"), arg_ann("node_ids", opt_str_list, None), arg_ann("write_json", bool_t, T),
                arg_ann("dbt_cache", bool_t, F), arg_ann("predecessor_depth", opt_int, py::int_(0)),
                arg_ann("successor_depth", opt_int, py::int_(0)), arg("update_manifest", F),
                arg("prevent_recursion", F), arg("time_limit", py::int_(10)), arg("time_increment", py::float_(0.1))},
               [g](Args& a) -> py::object { return generate_run_sql_files(g, a[0], a); },
               {.return_annotation = triple});

    cls.method("get_db", {arg("self"), arg("force_read", F)}, [](Args& a) -> py::object {
        py::object self = a[0];
        if (has(self, "db") && !truthy(a[1])) return py::none();
        py::object target = self.attr("get_profile_target")()[py::int_(1)];
        // BigQuery names a project; dbt-postgres and dbt-redshift profiles are mostly written with "dbname", of
        // which "database" is the alias.
        for (const char* key : {"project", "database", "dbname"}) {
            if (!target.contains(key)) continue;
            self.attr("db") = target[key];
            return py::none();
        }
        raise(py::handle(PyExc_Exception), "No database name found in profile target");
    });
}

}  // namespace zv::project
