// zolvane.cli.lib.install: makes the running interpreter's environment hold the dbt adapter of one dialect at one
// dbt minor version, through that interpreter's own pip.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {
namespace {

// [python, "-m", "pip", words...]: listing, download, removal and installation all use the pip of the
// interpreter that runs us, so they see one environment.
py::list pip_command(py::dict g, std::initializer_list<py::handle> words) {
    py::list command;
    command.append(global(g, "sys").attr("executable"));
    command.append("-m");
    command.append("pip");
    for (py::handle w : words) command.append(w);
    return command;
}

// A run whose output is kept as text.
py::object run_captured(py::dict g, py::list command) {
    return global(g, "subprocess").attr("run")(command, py::arg("capture_output") = true, py::arg("text") = true);
}

bool exited_cleanly(py::handle run) { return py::object(run.attr("returncode")).equal(py::int_(0)); }

// The installed distributions as pip lists them ({"name", "version", ...} each, editable installs included), or
// null when the listing fails. pip's own messages stay on our standard error.
py::object installed_packages(py::dict g) {
    py::object subprocess = global(g, "subprocess");
    py::object listing = subprocess.attr("run")(pip_command(g, {py::str("list"), py::str("--format=json")}),
                                                py::arg("stdout") = subprocess.attr("PIPE"));
    if (!exited_cleanly(listing)) return {};
    return global(g, "json").attr("loads")(listing.attr("stdout").attr("decode")("utf-8"));
}

// A distribution name in its normalized form ("DBT_Postgres" and "dbt.postgres" are "dbt-postgres").
py::object canonical(py::dict g, py::handle name) {
    return global(g, "re").attr("sub")("[-_.]+", "-", name).attr("lower")();
}

// The first two "."-separated fields, compared as texts: 1.7.4, 1.7.10 and 1.7 share one key.
py::object version_key(py::handle version) { return version.attr("split")(".")[py::slice(0, 2, 1)]; }

py::str adapter_name(py::handle dialect) { return py::str("dbt-") + py::str(dialect.attr("value")); }

py::tuple failure(py::handle run, py::handle requirement) {
    py::object err = run.attr("stderr");
    if (!truthy(err.attr("strip")())) err = py::str("pip could not install ") + py::str(requirement);
    return py::make_tuple(err, run.attr("stdout"));
}

py::tuple success(py::handle dialect, py::handle version, const char* ending) {
    py::object message = adapter_name(dialect) + py::str(" ") + py::str(version.attr("value")) + py::str(ending);
    return py::make_tuple(py::str(""), message);
}

// Downloads the adapter with everything it needs into `staging`, then swaps the installed dbt packages for it.
// Nothing is removed before the download succeeded, so a failed one leaves the working dbt in place; the install
// itself then needs no network.
py::object replace_dbt(py::dict g, py::handle dialect, py::handle version, py::handle requirement, py::handle staging) {
    py::object fetched =
        run_captured(g, pip_command(g, {py::str("wheel"), py::str("--wheel-dir"), staging, requirement}));
    if (!exited_cleanly(fetched)) return failure(fetched, requirement);

    // Every "dbt-" package goes, other adapters and dbt-core included: files move between dbt's packages from one
    // minor version to the next, so mixing releases breaks them.
    py::list remove = pip_command(g, {py::str("uninstall"), py::str("-y")});
    py::object packages = installed_packages(g);
    bool any = false;
    if (packages) {
        for (py::handle p : packages) {
            if (!truthy(canonical(g, p["name"]).attr("startswith")("dbt-"))) continue;
            remove.append(p["name"]);
            any = true;
        }
    }
    if (any) run_captured(g, remove);

    py::object installed = run_captured(
        g, pip_command(g, {py::str("install"), py::str("--no-index"), py::str("--find-links"), staging, requirement}));
    if (truthy(global(g, "is_dbt_installed")(py::arg("dialect") = dialect, py::arg("version") = version)))
        return success(dialect, version, " has been successfully installed");
    return failure(installed, requirement);
}

void body(py::dict g) {
    g["json"] = py::module_::import("json");
    g["re"] = py::module_::import("re");
    g["shutil"] = py::module_::import("shutil");
    g["subprocess"] = py::module_::import("subprocess");
    g["sys"] = py::module_::import("sys");
    g["tempfile"] = py::module_::import("tempfile");
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    g["DBTVersion"] = import_from("zolvane.cli.dbt.dialect", "DBTVersion");

    std::vector<Param> params = {arg_ann("dialect", g["DBTDialect"]), arg_ann("version", g["DBTVersion"])};

    def(g, "is_dbt_installed", params, [g](Args& a) -> py::object {
        py::object packages = installed_packages(g);
        if (!packages) return py::bool_(false);
        py::object adapter = adapter_name(a[0]);
        for (py::handle p : packages) {
            if (!canonical(g, p["name"]).equal(adapter)) continue;
            return py::bool_(version_key(p["version"]).equal(version_key(a[1].attr("value"))));
        }
        return py::bool_(false);
    }, {.return_annotation = builtin("bool")});

    // Returns (error text, message): ("", what was done) on success, else pip's standard error (never empty) and
    // standard output.
    def(g, "setup_dbt", params, [g](Args& a) -> py::object {
        py::object dialect = a[0], version = a[1];
        if (truthy(global(g, "is_dbt_installed")(py::arg("dialect") = dialect, py::arg("version") = version)))
            return success(dialect, version, " is already installed");
        py::object requirement = adapter_name(dialect) + py::str("~=") + py::str(version.attr("value")) + py::str(".0");
        py::object staging = global(g, "tempfile").attr("mkdtemp")(py::arg("prefix") = "zolvane-dbt-");
        return try_finally([&] { return replace_dbt(g, dialect, version, requirement, staging); },
                           [&] { global(g, "shutil").attr("rmtree")(staging, py::arg("ignore_errors") = true); });
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.lib.install", zv::body);
