// The warehouse commands `validate`, `describe` and `preview`: per-model results of the warehouse, as one JSON
// line with a dbt error of the output moved into "stderr".
#include "zolvane/cli/commands/commands.hpp"

#include <functional>

namespace zv::cli {
namespace {

// The project options after the node ids, with the deferral target.
py::dict preview_project_kwargs(const Args& a, py::handle deferral) {
    py::dict kw = project_kwargs(a, 1);
    kw["deferral_target_path"] = deferral;
    return kw;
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

}  // namespace

void define_validate(py::dict g, const Declarations& d) {
    std::vector<Param> params = concat({d.node_id("The node(s) to validate")}, d.project());
    params.push_back(d.option("only_check_database", d.bool_t, py::bool_(true)));
    params.push_back(d.option("recompile", d.bool_t, py::bool_(true)));
    params.push_back(d.option("deferral_target_dir", d.optional_str(), py::none()));
    def(g, "validate", params, [g](Args& a) -> py::object {
        py::object node_id = a[0], only_check_database = a[5], recompile = a[6], deferral = a[7];
        py::dict kw = preview_project_kwargs(a, deferral);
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
        py::object proj = global(g, "DBTProject")(**preview_project_kwargs(a, deferral));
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
    params.push_back(d.option("limit", d.int_t, py::int_(100)));
    params.push_back(d.option("deferral_target_dir", d.optional_str(), py::none()));
    def(g, "preview", params, [g](Args& a) -> py::object {
        py::object node_id = a[0], recompile = a[5], limit = a[6], deferral = a[7];
        py::dict kw = preview_project_kwargs(a, deferral);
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

}  // namespace zv::cli
