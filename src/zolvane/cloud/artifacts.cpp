// zolvane.cloud.artifacts: a dbt target directory carried to and from the cloud service as one zip archive,
// "artifacts.zip", whose entries are the directory's files by their paths relative to it.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/secrets.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cloud/downloads/archive_download.hpp"
#include "zolvane/cloud/downloads/archive_unpacking.hpp"

namespace zv {
namespace {

// Fills the module's globals `g`; the functions defined below look up os, shutil, the logger and
// the API class in `g` each time they run, not when they are defined.
void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["shutil"] = py::module_::import("shutil");
    g["DBTError"] = import_from("zolvane.cli.dbt.errors", "DBTError");
    g["Logger"] = import_from("zolvane.cli.lib.logger", "Logger");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["ZolvaneCloudAPI"] = import_from("zolvane.cloud.api", "ZolvaneCloudAPI");
    g["logger"] = global(g, "Logger")(py::arg("org") = "");

    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object opt_str = py::module_::import("typing").attr("Optional")[str_t];

    // Only the artifacts of a successful docs generate are stored, and a refused upload is a failure.
    def(g, "save_artifacts",
        {arg_ann("org", str_t), arg_ann("ref", str_t), arg_ann("token", str_t), arg_ann("dbt_project", g["DBTProject"])},
        [g](Args& a) -> py::object {
            py::object token = a[2], project = a[3];
            // The third value of the docs run decides success, and all three go to adj_dbt_output;
            // its stripped "stderr" is appended only when non-empty, so an empty one gives just
            // "dbt docs generate failed".
            std::vector<py::object> run = unpack(project.attr("dbt_docs_generate")(py::arg("compile") = true), 3);
            if (!truthy(run[2])) {
                py::object adjusted = global(g, "DBTError").attr("adj_dbt_output")(run[2], run[0], run[1]);
                py::object detail = py::str(adjusted["stderr"]).attr("strip")();
                py::object message = py::str("dbt docs generate failed");
                if (truthy(detail)) message = message + py::str(": ") + detail;
                raise(py::handle(PyExc_Exception), message);
            }
            py::object logger = global(g, "logger");
            logger.attr("info")("[artifacts] zipping artifacts...");
            // The archive is written to the current working directory, with entries relative to
            // the target path, and the open below reads that same relative name.
            global(g, "shutil").attr("make_archive")("artifacts", "zip", py::arg("root_dir") = project.attr("target_path"));
            py::object api = global(g, "ZolvaneCloudAPI")(py::arg("org") = a[0], py::arg("token") = token);
            logger.attr("info")("[artifacts] saving artifacts...");
            py::object resp = with_block(builtin("open")("artifacts.zip", "rb"), [&](py::object f) {
                return api.attr("upload_artifacts")(py::arg("ref") = a[1], py::arg("file_buffer") = f);
            });
            // The token is passed to redact along with the response text, so the failure message
            // does not quote it.
            if (!truthy(resp.attr("ok")))
                raise(py::handle(PyExc_Exception), py::str("Error uploading artifacts: ") + redact(resp.attr("text"), token));
            return resp.attr("json")();
        });

    // The body goes to "artifacts.zip" as it arrives, never whole in memory, bounded in size and in time.
    def(g, "get_artifacts",
        {arg_ann("token", str_t), arg_ann("org", str_t), arg_ann("target_filepath", str_t),
         arg_ann("artifact_id", opt_str, py::none()), arg_ann("unzip", bool_t, py::bool_(true))},
        [g](Args& a) -> py::object {
            // Arguments by position: token, org, target folder, artifact id, unzip flag.
            py::object token = a[0], target = a[2], artifact_id = a[3];
            // The environment settings are read on each call, and the deadline starts counting
            // here, before the request is sent.
            cloud::DownloadBounds bounds = cloud::download_bounds();
            py::object api = global(g, "ZolvaneCloudAPI")(py::arg("org") = a[1], py::arg("token") = token);
            py::object archive = global(g, "os").attr("path").attr("join")(target, "artifacts.zip");
            cloud::within_deadline(bounds, [&] {
                // A missing or empty artifact id is falsy, so the latest artifacts are fetched
                // instead.
                py::object resp = truthy(artifact_id) ? api.attr("get_artifacts")(py::arg("artifact_id") = artifact_id)
                                                      : api.attr("get_latest_artifacts")();
                // The response is closed when this block ends, whether it returns or raises.
                return with_block(resp, [&](py::object) {
                    if (!truthy(resp.attr("ok")))
                        raise(py::handle(PyExc_Exception),
                              py::str("Error downloading artifacts: ") + cloud::quoted_error_body(resp, token));
                    // The status is checked before the target folder, and both checks come before
                    // the folder is created or anything is written. A refused answer therefore
                    // never creates the folder.
                    cloud::require_folder(target);
                    cloud::refuse_declared_length(resp, bounds);
                    global(g, "os").attr("makedirs")(target, py::arg("exist_ok") = true);
                    cloud::save_body(resp, archive, bounds);
                    return py::none();
                });
            });
            // Unpacking runs after the deadline block, so the time bound does not apply to it. The
            // same byte limit caps what the archive unpacks to; with unzip false, only
            // "artifacts.zip" is left in the target.
            if (truthy(a[4])) cloud::unpack_into(target, archive, bounds.max_bytes);
            // The target path is returned exactly as it was passed in.
            return target;
        });
}

}  // namespace
}  // namespace zv

// Registers body as the code of the module "zolvane.cloud.artifacts".
ZV_MODULE("zolvane.cloud.artifacts", zv::body);
