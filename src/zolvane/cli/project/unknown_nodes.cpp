/*
 * Checks requested node ids against the loaded manifest's nodes and sources, and builds the
 * not-found error record for an id the manifest lacks.
 */
#include "zolvane/cli/project/unknown_nodes.hpp"

#include "support/pyfunc.hpp"

namespace zv::cli {

py::list unknown_node_ids(py::handle proj, py::handle node_ids) {
    py::object manifest = proj.attr("manifest");
    // A manifest without a sources section counts as having no sources, so only nodes can match.
    py::object nodes = manifest["nodes"], sources = manifest.attr("get")("sources", py::dict());
    py::list unknown;
    py::set seen;
    for (py::handle id : node_ids) {
        // Known ids are skipped, and a repeated unknown id keeps only its first place: [a, x, x,
        // b] with a and b known gives [x].
        if (nodes.contains(id) || sources.contains(id) || seen.contains(id)) continue;
        seen.add(id);
        unknown.append(id);
    }
    return unknown;
}

py::object node_not_found(py::handle proj, py::handle node_id) {
    // The error classes are imported on each call.
    py::object error = import_from("zolvane.cli.lib.errors", "ZolvaneCliError");
    py::object not_found = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType").attr("FILE_NOT_FOUND");
    return error(py::arg("node_id") = node_id, py::arg("type") = not_found,
                 py::arg("msg") = py::str("Node not found: ") + py::str(node_id),
                 py::arg("dialect") = proj.attr("dialect"));
}

}  // namespace zv::cli
