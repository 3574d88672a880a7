// The `lineage` command: the column and table lineage of dbt nodes as one JSON line.
#include "zolvane/cli/commands/commands.hpp"
#include "zolvane/cli/commands/usage_event.hpp"

#include "support/cycle_collector.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/lineage/lineage_command.hpp"
#include "zolvane/cli/project/unknown_nodes.hpp"

namespace zv::cli {
namespace {

// Column lineage read in another warehouse's dialect matches none of the project's relations and comes back
// empty, so a dialect that is not the adapter type dbt parsed the project with is refused.
void check_dialect_matches_adapter(py::handle proj) {
    py::object adapter_type = proj.attr("manifest").attr("get")("metadata", py::dict()).attr("get")("adapter_type");
    py::object dialect = proj.attr("dialect");
    if (adapter_type.is_none() || dialect.equal(adapter_type)) return;
    raise(PyExc_ValueError, py::str("Dialect {} does not match the adapter type {} recorded in the target folder's "
                                    "manifest: pass --dialect {}")
                                .format(dialect.attr("value"), adapter_type, adapter_type));
}

// The error dicts of the requested ids that the manifest does not know, one per id.
py::list unknown_node_errors(py::handle proj, py::handle node_ids) {
    py::list errors;
    for (py::handle id : unknown_node_ids(proj, node_ids)) errors.append(node_not_found(proj, id).attr("to_dict")());
    return errors;
}

// The column edge kinds to build, each one of the known kinds (which the help lists).
Param edge_kinds(const Declarations& d, const char* name) {
    py::list kinds;
    for (const char* kind : kEdgeTypeNames) kinds.append(kind);
    py::object choice = py::module_::import("click").attr("Choice")(kinds);
    return arg_ann(name, d.annotated(d.list_of_str(), d.typer().attr("Option")(py::arg("click_type") = choice)),
                   py::list());
}

// The protected block: the lineage envelope, or the error envelope of an ordinary failure.
py::object protected_lineage(py::dict g, const Args& a, py::handle proj) {
    py::object node_id = a[0], predecessor_depth = a[5], successor_depth = a[6], filter = a[7];
    bool table_only = truthy(a[8]);
    bool started = false;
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
        print_json_in_pieces(g, envelope(py::bool_(true), out, py::str("")), started);
    } catch (py::error_already_set& e) {
        // Once part of the line is out, an error envelope after it would leave no JSON line at all: a stream
        // that fails while the line is written ends the command instead.
        if (!e.matches(PyExc_Exception) || started) throw;
        print_json(g, error_envelope(e));
    }
    return py::none();
}

// The command after its usage event: the project, then the protected block.
py::object lineage_output(py::dict g, const Args& a) {
    py::dict kw = project_kwargs(a, 1);
    kw["manifest_req"] = true;
    kw["catalog_req"] = true;
    // The manifest and catalog are hundreds of thousands of containers that live as long as the command: read
    // without the collector's passes, then set apart from it until the command ends. An editor runs the command
    // on every save, and the process then ends without walking everything left once more.
    skip_collection_at_exit();
    py::object gc = py::module_::import("gc");
    py::object proj = without_cycle_collection([&] {
        py::object opened = global(g, "DBTProject")(**kw);
        gc.attr("freeze")();
        return opened;
    });
    return try_finally([&] { return protected_lineage(g, a, proj); }, [&] { gc.attr("unfreeze")(); });
}

}  // namespace

void define_lineage(py::dict g, const Declarations& d) {
    std::vector<Param> params = concat({d.node_id("The node(s) to get lineage for")}, d.project());
    params.push_back(d.option("predecessor_depth", d.int_t, py::int_(1)));
    params.push_back(d.option("successor_depth", d.int_t, py::int_(1)));
    params.push_back(edge_kinds(d, "filter"));
    params.push_back(d.option("table_only", d.bool_t, py::bool_(false)));
    def(g, "lineage", params, [g](Args& a) -> py::object {
        // The column lineage of many models runs over worker processes: they start first, while this process
        // reads the project.
        py::object column_lineage_of = truthy(a[8]) ? py::none() : a[0];
        return lineage::with_early_workers(column_lineage_of, [&] {
            return with_usage_event(g, "zolvane_cli.lineage", [&] { return lineage_output(g, a); });
        });
    });
}

}  // namespace zv::cli
