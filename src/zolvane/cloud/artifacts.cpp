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

// A folder that a download made carries this file: the next download may replace such a folder whole, and no
// other.
constexpr const char* kDownloadMark = ".zolvane-download";
constexpr const char* kDownloadMarkText =
    "Made by a zolvane artifacts download: the next download into this folder replaces it whole.\n";

// What an archive may unpack to. Real artifacts (JSON and SQL) shrink 5 to 20 times in a zip; an archive that
// expands far more than that, past a size where the ratio means something, is refused whatever the limit.
constexpr long long kDefaultMaxBytes = 2LL << 30;
constexpr long long kRatioFloorBytes = 1LL << 20;
constexpr long long kMaxCompressionRatio = 100;
constexpr long long kChunkBytes = 1LL << 20;

// The limit on the unpacked bytes: ZOLVANE_ARTIFACTS_MAX_BYTES, else 2 GiB.
long long max_unpacked_bytes(py::dict g) {
    py::object setting = global(g, "os").attr("environ").attr("get")("ZOLVANE_ARTIFACTS_MAX_BYTES");
    if (setting.is_none()) return kDefaultMaxBytes;
    if (!truthy(setting.attr("strip")().attr("isdecimal")()))
        raise(py::handle(PyExc_ValueError),
              py::str("ZOLVANE_ARTIFACTS_MAX_BYTES must be a whole number of bytes, not {!r}").format(setting));
    return builtin("int")(setting).cast<long long>();
}

[[noreturn]] void refuse(py::handle why) {
    raise(py::handle(PyExc_Exception), py::str("Refused to unpack the artifacts archive: ") + py::str(why));
}

// The members that are unpacked: never one named by an absolute path or with a ".." step, which would reach
// outside the folder.
bool unpackable(py::handle name) {
    py::object text = py::reinterpret_borrow<py::object>(name);
    if (truthy(text.attr("startswith")("/"))) return false;
    for (py::handle step : text.attr("split")("/"))
        if (py::reinterpret_borrow<py::object>(step).equal(py::str(".."))) return false;
    return true;
}

// Refuses an archive whose members declare more than `limit` bytes together, or that expands absurdly.
void check_declared_sizes(py::handle members, long long archive_bytes, long long limit) {
    long long declared = 0;
    for (py::handle info : members)
        if (unpackable(info.attr("filename"))) declared += info.attr("file_size").cast<long long>();
    if (declared > limit)
        refuse(py::str("its members add up to {} bytes, more than ZOLVANE_ARTIFACTS_MAX_BYTES ({})").format(declared, limit));
    if (declared > kRatioFloorBytes && declared > kMaxCompressionRatio * archive_bytes)
        refuse(py::str("{} bytes expand to {}, more than {} times their size").format(archive_bytes, declared,
                                                                                      kMaxCompressionRatio));
}

// Unpacks the zip file `archive` into the empty folder `into`, counting the bytes written: the sizes the archive
// declares may lie, and nothing is written past `limit`.
void unpack_bounded(py::dict g, py::handle archive, py::handle into, long long archive_bytes, long long limit) {
    py::object os = global(g, "os"), path = os.attr("path");
    with_block(global(g, "zipfile").attr("ZipFile")(archive), [&](py::object zip) {
        py::object members = zip.attr("infolist")();
        check_declared_sizes(members, archive_bytes, limit);
        long long written = 0;
        for (py::handle info : members) {
            py::object name = info.attr("filename");
            if (!unpackable(name)) continue;
            py::object steps = name.attr("split")("/");
            py::object destination = path.attr("join")(into, *steps);
            if (truthy(name.attr("endswith")("/"))) {
                os.attr("makedirs")(destination, py::arg("exist_ok") = true);
                continue;
            }
            os.attr("makedirs")(path.attr("dirname")(destination), py::arg("exist_ok") = true);
            with_block(zip.attr("open")(info), [&](py::object source) {
                return with_block(builtin("open")(destination, "wb"), [&](py::object out) {
                    for (py::object chunk = source.attr("read")(kChunkBytes); py::len(chunk) > 0;
                         chunk = source.attr("read")(kChunkBytes)) {
                        written += static_cast<long long>(py::len(chunk));
                        if (written > limit)
                            refuse(py::str("it unpacks to more than ZOLVANE_ARTIFACTS_MAX_BYTES ({}) bytes").format(limit));
                        out.attr("write")(chunk);
                    }
                    return py::none();
                });
            });
        }
        return py::none();
    });
}

// The files and folders under `root`, as (relative path, is a folder), parents before their contents.
py::list entries_under(py::dict g, py::handle root) {
    py::object path = global(g, "os").attr("path");
    py::list entries;
    for (py::handle walked : global(g, "os").attr("walk")(root)) {
        py::object relative = path.attr("relpath")(walked[py::int_(0)], root);
        for (int kind = 1; kind <= 2; ++kind)
            for (py::handle name : walked[py::int_(kind)])
                entries.append(py::make_tuple(path.attr("normpath")(path.attr("join")(relative, name)), kind == 1));
    }
    return entries;
}

// Moves everything under `unpacked` into the folder `target`, replacing files of the same names and keeping the
// others. A file where a folder goes, or a folder where a file goes, is refused before anything moves.
void move_into(py::dict g, py::handle unpacked, py::handle target) {
    py::object os = global(g, "os"), path = os.attr("path");
    py::list entries = entries_under(g, unpacked);
    for (py::handle entry : entries) {
        py::object destination = path.attr("join")(target, entry[py::int_(0)]);
        bool folder = truthy(entry[py::int_(1)]);
        if (truthy(path.attr("lexists")(destination)) && truthy(path.attr("isdir")(destination)) != folder)
            refuse(py::str("{} is a {} in {}, and a {} in the archive")
                       .format(entry[py::int_(0)], folder ? "file" : "folder", target, folder ? "folder" : "file"));
    }
    for (py::handle entry : entries) {
        py::object destination = path.attr("join")(target, entry[py::int_(0)]);
        if (truthy(entry[py::int_(1)]))
            os.attr("makedirs")(destination, py::arg("exist_ok") = true);
        else
            os.attr("replace")(path.attr("join")(unpacked, entry[py::int_(0)]), destination);
    }
}

// Empties the folder `folder`.
void clear(py::dict g, py::handle folder) {
    py::object os = global(g, "os"), path = os.attr("path");
    for (py::handle name : os.attr("listdir")(folder)) {
        py::object entry = path.attr("join")(folder, name);
        if (truthy(path.attr("isdir")(entry)) && !truthy(path.attr("islink")(entry)))
            global(g, "shutil").attr("rmtree")(entry);
        else
            os.attr("remove")(entry);
    }
}

// Unpacks the archive `data` into the folder `target`, with "artifacts.zip" itself beside its entries. A target
// that is missing, empty or made by an earlier download ends up holding exactly the archive's entries (and is
// marked as made by a download); any other folder keeps its files, those of the archive's names replaced. The
// archive is unpacked and checked in a fresh folder beside `target` first: an archive that cannot be unpacked,
// or that exceeds the limits, leaves `target` as it was.
void unpack_into(py::dict g, py::handle target, py::handle data) {
    py::object os = global(g, "os"), path = os.attr("path");
    long long limit = max_unpacked_bytes(g);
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
            unpack_bounded(g, archive, unpacked, static_cast<long long>(py::len(data)), limit);
            // The mark is only ever ours, and the archive lies beside its contents, as a member of either name
            // would.
            py::object mark = path.attr("join")(unpacked, kDownloadMark);
            if (truthy(path.attr("isdir")(mark))) global(g, "shutil").attr("rmtree")(mark);
            else if (truthy(path.attr("lexists")(mark))) os.attr("remove")(mark);
            os.attr("replace")(archive, path.attr("join")(unpacked, "artifacts.zip"));

            bool missing = !truthy(path.attr("lexists")(destination));
            if (missing) os.attr("makedirs")(destination);
            bool whole = missing || py::len(os.attr("listdir")(destination)) == 0 ||
                         truthy(path.attr("isfile")(path.attr("join")(destination, kDownloadMark)));
            if (whole) clear(g, destination);
            move_into(g, unpacked, destination);
            if (whole)
                with_block(builtin("open")(path.attr("join")(destination, kDownloadMark), "w"),
                           [](py::object f) { return f.attr("write")(kDownloadMarkText); });
            return py::none();
        },
        [&] { global(g, "shutil").attr("rmtree")(work, py::arg("ignore_errors") = true); });
}

// A target that exists must be a folder.
void require_folder(py::dict g, py::handle target) {
    py::object path = global(g, "os").attr("path");
    if (!truthy(path.attr("lexists")(target)) || truthy(path.attr("isdir")(target))) return;
    py::object code = py::module_::import("errno").attr("ENOTDIR");
    raise(py::handle(PyExc_NotADirectoryError),
          builtin("NotADirectoryError")(code, global(g, "os").attr("strerror")(code), target));
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["shutil"] = py::module_::import("shutil");
    g["tempfile"] = py::module_::import("tempfile");
    g["zipfile"] = py::module_::import("zipfile");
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
            require_folder(g, target);
            if (truthy(a[4])) {
                unpack_into(g, target, resp.attr("content"));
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
