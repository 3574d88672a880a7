#include "zolvane/cli/dbt_stops.hpp"

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv::cli {
namespace {

// Whether a frame from `frame` outwards runs one of dbt's writers (write_file, write_json, an artifact's write,
// write_manifest_for_partial_parse, write_graph, ...): their names say so.
bool writes_dbt_files(py::handle frame) {
    for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none(); f = f.attr("f_back")) {
        if (!py::str(f.attr("f_code").attr("co_name")).attr("startswith")("write").cast<bool>()) continue;
        py::object module = f.attr("f_globals").attr("get")("__name__");
        if (py::isinstance<py::str>(module) &&
            module.attr("startswith")(py::make_tuple("dbt.", "dbt_common.")).cast<bool>())
            return true;
    }
    return false;
}

// Cancels what dbt's adapters have running, as dbt does on Ctrl-C, from a connection of the calling thread. A
// cancel that fails leaves the query to end on its own.
py::object cancel_queries(Args&) {
    py::object factory = py::module_::import("sys").attr("modules").attr("get")("dbt.adapters.factory");
    if (factory.is_none()) return py::none();  // dbt never opened a connection
    for (py::handle adapter : py::list(factory.attr("FACTORY").attr("adapters").attr("values")())) {
        try {
            if (!adapter.attr("is_cancelable")().cast<bool>()) continue;
            with_block(adapter.attr("connection_named")("master"),
                       [&](py::object) { return adapter.attr("cancel_open_connections")(); });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

}  // namespace

void with_dbt_stoppable(const std::function<void(StopRequests&)>& body) {
    py::object cancel = make_function("zolvane.cli.project", "cancel_queries", {}, &cancel_queries);
    with_stop_requests(&writes_dbt_files, cancel, body);
}

}  // namespace zv::cli
