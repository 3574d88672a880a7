// zolvane.cloud.artifacts: a dbt target directory carried to and from the cloud service as one zip archive,
// "artifacts.zip", whose entries are the directory's files by their paths relative to it.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/secrets.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"

namespace zv {
namespace {

void write_bytes(py::handle path, py::handle data) {
    with_block(builtin("open")(path, "wb"), [&](py::object f) { return f.attr("write")(data); });
}

// Unpacks the archive `data` so that `target` holds exactly its entries and "artifacts.zip" itself: it is
// unpacked into a fresh folder beside `target`, which then takes the place of `target`, so no file of an earlier
// download survives. Entries named by an absolute path or with a ".." step are skipped by the unpacker, so
// nothing is written outside that folder.
void unpack_fresh(py::dict g, py::handle target, py::handle data) {
    py::object os = global(g, "os"), path = os.attr("path");
    py::object destination = path.attr("abspath")(target);
    py::object parent = path.attr("dirname")(destination);
    os.attr("makedirs")(parent, py::arg("exist_ok") = true);
    py::object work = global(g, "tempfile").attr("mkdtemp")(py::arg("prefix") = ".artifacts-", py::arg("dir") = parent);
    try_finally(
        [&] {
            py::object archive = path.attr("join")(work, "artifacts.zip");
            py::object unpacked = path.attr("join")(work, "unpacked");
            write_bytes(archive, data);
            os.attr("mkdir")(unpacked);
            global(g, "shutil").attr("unpack_archive")(archive, unpacked, "zip");
            // The archive lies beside its contents, as a member of the same name would.
            os.attr("replace")(archive, path.attr("join")(unpacked, "artifacts.zip"));
            py::object previous = path.attr("join")(work, "previous");
            bool replacing = truthy(path.attr("lexists")(destination));
            if (replacing) os.attr("rename")(destination, previous);
            on_error([&] { os.attr("rename")(unpacked, destination); },
                     [&] {
                         if (replacing) os.attr("rename")(previous, destination);
                     });
            return py::none();
        },
        [&] { global(g, "shutil").attr("rmtree")(work, py::arg("ignore_errors") = true); });
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["shutil"] = py::module_::import("shutil");
    g["tempfile"] = py::module_::import("tempfile");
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
            global(g, "shutil").attr("make_archive")("artifacts", "zip", py::arg("root_dir") = project.attr("target_path"));
            py::object api = global(g, "ZolvaneCloudAPI")(py::arg("org") = a[0], py::arg("token") = token);
            logger.attr("info")("[artifacts] saving artifacts...");
            py::object resp = with_block(builtin("open")("artifacts.zip", "rb"), [&](py::object f) {
                return api.attr("upload_artifacts")(py::arg("ref") = a[1], py::arg("file_buffer") = f);
            });
            if (!truthy(resp.attr("ok")))
                raise(py::handle(PyExc_Exception), py::str("Error uploading artifacts: ") + redact(resp.attr("text"), token));
            return resp.attr("json")();
        });

    def(g, "get_artifacts",
        {arg_ann("token", str_t), arg_ann("org", str_t), arg_ann("target_filepath", str_t),
         arg_ann("artifact_id", opt_str, py::none()), arg_ann("unzip", bool_t, py::bool_(true))},
        [g](Args& a) -> py::object {
            py::object token = a[0], target = a[2], artifact_id = a[3];
            py::object api = global(g, "ZolvaneCloudAPI")(py::arg("org") = a[1], py::arg("token") = token);
            py::object resp = truthy(artifact_id) ? api.attr("get_artifacts")(py::arg("artifact_id") = artifact_id)
                                                  : api.attr("get_latest_artifacts")();
            if (!truthy(resp.attr("ok")))
                raise(py::handle(PyExc_Exception), py::str("Error downloading artifacts: ") + redact(resp.attr("text"), token));
            if (truthy(a[4])) {
                unpack_fresh(g, target, resp.attr("content"));
            } else {
                global(g, "os").attr("makedirs")(target, py::arg("exist_ok") = true);
                write_bytes(global(g, "os").attr("path").attr("join")(target, "artifacts.zip"), resp.attr("content"));
            }
            return target;
        });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cloud.artifacts", zv::body);
