#include "zolvane/cli/project/target_and_vars.hpp"

#include <Python.h>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"

namespace zv::cli {

namespace {

py::object os_path() { return py::module_::import("os").attr("path"); }

// Jinja's reads of a var: dbt's `var` and its `has_var` (`env_var` is another word).
py::object var_read() { return py::module_::import("re").attr("compile")("\\bvar\\b"); }

bool reads_var(py::handle pattern, py::handle text) {
    return py::isinstance<py::str>(text) && !pattern.attr("search")(text).is_none();
}

// Whether a text of a loaded YAML document, at any depth, reads a var.
bool yaml_reads_var(py::handle pattern, py::handle value) {
    py::object items = py::reinterpret_borrow<py::object>(value);
    if (py::isinstance<py::dict>(value)) items = value.attr("values")();
    else if (!py::isinstance<py::list>(value)) return reads_var(pattern, value);
    for (py::handle item : items)
        if (yaml_reads_var(pattern, item)) return true;
    return false;
}

// The project's profile: more than one target, or a var read in it. Either, when it cannot be read.
bool profile_can_change_sql(py::handle project, py::handle pattern) {
    try {
        py::object profiles = project.attr("get_profile_target")()[py::int_(0)];
        py::object profile = profiles[project.attr("dbt_project_yml")["profile"]];
        return py::len(profile["outputs"]) > 1 || yaml_reads_var(pattern, profile);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return true;
    }
}

// The files of the package `package`: the project's folder, or the package's among the installed packages.
py::object package_folder(py::handle project, py::handle package) {
    if (package.equal(project.attr("dbt_project_yml")["name"])) return project.attr("dbt_root_path");
    return os_path().attr("join")(project.attr("get_packages_path")(), package);
}

// The files a var may be read in beyond the manifest's code: the node's own file as it is now, and the YAML files
// dbt read for the manifest's nodes and sources (each package's `dbt_project.yml`, the property and source
// files), in the order first named.
py::list files_to_read(py::handle project, py::handle manifest, py::handle node_id) {
    py::dict files;  // an ordered set
    auto add = [&](py::handle entry, py::handle path, bool yaml_only) {
        py::object package = entry.attr("get")("package_name");
        if (!py::isinstance<py::str>(package) || !py::isinstance<py::str>(path)) return;
        py::object folder = package_folder(project, package);
        files[os_path().attr("join")(folder, "dbt_project.yml")] = py::none();
        if (!yaml_only || truthy(path.attr("endswith")(py::make_tuple(".yml", ".yaml"))))
            files[os_path().attr("join")(folder, path)] = py::none();
    };
    py::object node = manifest["nodes"].attr("get")(node_id);
    if (py::isinstance<py::dict>(node)) add(node, node.attr("get")("original_file_path"), false);
    for (const char* section : {"nodes", "sources", "macros"}) {
        for (auto [id, entry] : py::dict(manifest[section])) {
            add(entry, entry.attr("get")("original_file_path"), true);
            // A node's properties: "<package>://<path>".
            py::object patch = entry.attr("get")("patch_path");
            if (py::isinstance<py::str>(patch)) add(entry, patch.attr("partition")("://")[py::int_(2)], true);
        }
    }
    return py::list(files);
}

}  // namespace

bool target_or_vars_can_change_sql(py::handle project, py::handle node_id) {
    py::object pattern = var_read();
    if (profile_can_change_sql(project, pattern)) return true;
    py::object manifest = project.attr("manifest");
    for (auto [id, node] : py::dict(manifest["nodes"]))
        if (reads_var(pattern, node.attr("get")("raw_code"))) return true;
    for (auto [id, macro] : py::dict(manifest["macros"]))
        if (reads_var(pattern, macro.attr("get")("macro_sql"))) return true;
    for (py::handle path : files_to_read(project, manifest, node_id)) {
        py::object text;
        try {
            text = with_block(open_utf8(path, "r"), [](py::object f) { return f.attr("read")(); });
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) continue;  // none dbt reads now (a package of dbt's own)
            if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeDecodeError)) return true;
            throw;
        }
        if (reads_var(pattern, text)) return true;
    }
    return false;
}

}  // namespace zv::cli
