/*
 * Answers questions about compiled SQL for a project object by reading its manifest, its run
 * results and model files, and by running `compile -s` for one node. Manifest checks compare a
 * node's sha256 checksum and compiled code with the model file on disk. Build options are rebuilt
 * from run results only when those results carry the manifest's own invocation id. Both compile
 * helpers go through the project's run_dbt_command, and the failure helper turns the text of such
 * a run into a reason.
 */
#include "zolvane/cli/project/compiled_sql.hpp"

#include <string>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/dbt/arguments/node_selectors.hpp"

namespace zv::cli {

namespace {

py::object node_of(py::handle project, py::handle node_id) {
    // Uses get, so a node id absent from the manifest gives None, which compiled_as_recorded reads
    // as nothing proven.
    return project.attr("manifest")["nodes"].attr("get")(node_id);
}

// The id of the dbt invocation that wrote an artifact (a manifest, run results), or None.
py::object invocation_of(py::handle artifact) {
    // None in, such as unreadable run results, gives None; build_options then finds no matching
    // invocation.
    if (!py::isinstance<py::dict>(artifact)) return py::none();
    py::object metadata = artifact.attr("get")("metadata");
    return py::isinstance<py::dict>(metadata) ? metadata.attr("get")("invocation_id") : py::none();
}

// The run results in the project's target folder, or None when there are none to read.
py::object run_results_of(py::handle project) {
    try {
        return py::module_::import("orjson").attr("loads")(read_bytes(project.attr("run_results_path")));
    } catch (py::error_already_set& e) {
        // A missing or unreadable file (OSError) and malformed JSON (orjson's decode error is a
        // ValueError) both mean no results; any other error propagates.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// `compile -s <node>`, the command of a compile of one node.
py::list compile_command(py::handle node_id) {
    py::list command;
    command.append("compile");
    command.append("-s");
    command.append(node_selector(node_id));
    return command;
}

}  // namespace

bool compiled_as_recorded(py::handle project, py::handle node_id, py::handle compiled_text) {
    py::object node = node_of(project, node_id);
    if (!py::isinstance<py::dict>(node)) return false;
    py::object checksum = node.attr("get")("checksum"), code = node.attr("get")("compiled_code");
    // Any other checksum algorithm, or a node without compiled code, returns false before the
    // model file is read.
    if (!py::isinstance<py::dict>(checksum) || !checksum.attr("get")("name").equal(py::str("sha256")) ||
        !py::isinstance<py::str>(code) || !code.equal(compiled_text))
        return false;
    py::object model_file =
        py::module_::import("os").attr("path").attr("join")(project.attr("dbt_root_path"), node["original_file_path"]);
    py::object content;
    try {
        // As dbt checksums a file: its UTF-8 text without the blanks around it.
        content = read_bytes(model_file).attr("decode")("utf-8").attr("strip")().attr("encode")("utf-8");
    } catch (py::error_already_set& e) {
        // An unreadable or non-UTF-8 model file cannot be matched against the checksum, so the
        // answer is false rather than an error.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
        return false;
    }
    // Stripping first means that "select 1\n" and "select 1" hash the same, so only edits inside
    // the text change the digest.
    py::object digest = py::module_::import("hashlib").attr("sha256")(content).attr("hexdigest")();
    return digest.equal(checksum.attr("get")("checksum"));
}

py::object build_options(py::handle project) {
    py::object made_by = invocation_of(project.attr("manifest"));
    if (made_by.is_none()) return py::none();
    py::list options;
    // A matching invocation id on the in-memory parse means the manifest came from the project's
    // own parse, which passed neither option: an empty list, not None.
    py::object own_parse = py::getattr(project, "manifest_obj", py::none());
    if (!own_parse.is_none()) {
        py::object metadata = py::getattr(own_parse, "metadata", py::none());
        if (py::getattr(metadata, "invocation_id", py::none()).equal(made_by)) return options;
    }
    py::object results = run_results_of(project);
    // Results from a different invocation do not describe how this manifest was made, so the
    // options are unknown.
    if (!invocation_of(results).equal(made_by)) return py::none();
    py::object args = results.attr("get")("args");
    if (!py::isinstance<py::dict>(args)) return py::none();
    py::object target = args.attr("get")("target"), vars = args.attr("get")("vars");
    // An empty target string adds no option.
    if (py::isinstance<py::str>(target) && truthy(target)) {
        options.append("--target");
        options.append(target);
    }
    // dbt records the vars as it read them, a mapping (earlier releases: their YAML text).
    if (py::isinstance<py::dict>(vars) && truthy(vars)) {
        options.append("--vars");
        // A mapping such as {"x": 1} is passed as its JSON text, which is also YAML, the form
        // --vars takes.
        options.append(py::module_::import("json").attr("dumps")(vars));
    } else if (py::isinstance<py::str>(vars) && truthy(vars)) {
        options.append("--vars");
        options.append(vars);
    }
    return options;
}

py::object compile_node(py::handle project, py::handle node_id, py::handle options, bool write_json, bool defer) {
    py::object ran = project.attr("run_dbt_command")(compile_command(node_id), py::arg("cli_args") = options,
                                                     py::arg("write_json") = write_json,
                                                     py::arg("dbt_cache") = false, py::arg("defer") = defer);
    // force_read makes mount_manifest load the file again even when a manifest is already loaded.
    if (defer) project.attr("mount_manifest")(py::arg("force_read") = true);
    return ran;
}

py::object compile_snapshot_code(py::handle project, py::handle node_id, py::handle options) {
    // A new list, so appending the log format leaves the caller's options unchanged.
    py::list cli_args = py::list(py::reinterpret_borrow<py::object>(options));
    cli_args.append("--log-format");
    cli_args.append("json");
    py::tuple ran = project.attr("run_dbt_command")(compile_command(node_id), py::arg("cli_args") = cli_args,
                                                    py::arg("write_json") = false);
    py::object loads = py::module_::import("json").attr("loads");
    // ran[0] is the run's standard output; plain-text lines and lines that are not valid JSON are
    // skipped.
    for (py::handle line : ran[0].attr("splitlines")()) {
        if (!truthy(line.attr("startswith")("{"))) continue;
        py::object event;
        try {
            event = loads(line);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            continue;
        }
        if (!py::isinstance<py::dict>(event)) continue;
        py::object info = event.attr("get")("info"), data = event.attr("get")("data");
        if (!py::isinstance<py::dict>(info) || !py::isinstance<py::dict>(data)) continue;
        // dbt's CompiledNode event
        if (info.attr("get")("code").equal(py::str("Q042")) && data.attr("get")("unique_id").equal(node_id)) {
            py::object code = data.attr("get")("compiled");
            // The first matching event whose compiled field is a string wins; a non-string value
            // lets the search go on.
            if (py::isinstance<py::str>(code)) return code;
        }
    }
    return py::none();
}

py::str compile_failure(py::handle out, py::handle err) {
    py::object errors = import_from("zolvane.cli.dbt.errors", "DBTError");
    // Standard output is tried before standard error, and the first non-empty extract is returned.
    for (py::handle text : {out, err}) {
        py::object reason = errors.attr("extract_dbt_error")(text);
        if (truthy(reason)) return reason;
    }
    py::str rest = py::str(err).attr("strip")();
    // Standard error made only of blanks strips to empty, so the fixed message stands in.
    return py::len(rest) > 0 ? rest : py::str("dbt wrote no compiled SQL for it");
}

}  // namespace zv::cli
