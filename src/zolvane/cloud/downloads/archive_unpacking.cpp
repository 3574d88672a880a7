#include "zolvane/cloud/downloads/archive_unpacking.hpp"

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv::cloud {
namespace {

// What an archive may unpack to. Real artifacts (JSON and SQL) shrink 5 to 20 times in a zip; an archive that
// expands far more than that, past a size where the ratio means something, is refused whatever the limit.
constexpr long long kRatioFloorBytes = 1LL << 20;
constexpr long long kMaxCompressionRatio = 100;
constexpr long long kChunkBytes = 1LL << 20;

[[noreturn]] void refuse(py::handle why) {
    raise(py::handle(PyExc_Exception), py::str("Refused to unpack the artifacts archive: ") + py::str(why));
}

// The members that are unpacked: never one named by an absolute path or with a ".." step, which would reach
// outside the folder, nor one that would replace the downloaded archive.
bool unpackable(py::handle name) {
    py::object text = py::reinterpret_borrow<py::object>(name);
    if (py::module_::import("posixpath").attr("normpath")(text).equal(py::str("artifacts.zip"))) return false;
    if (truthy(text.attr("startswith")("/"))) return false;
    for (py::handle step : text.attr("split")("/"))
        if (py::reinterpret_borrow<py::object>(step).equal(py::str(".."))) return false;
    return true;
}

// Refuses an archive whose members declare more than `limit` bytes together, or that expands absurdly.
// The sizes are added as Python ints: a ZIP64 archive may declare sizes that no machine integer holds.
void check_declared_sizes(py::handle members, long long archive_bytes, long long limit) {
    py::object declared = py::int_(0);
    for (py::handle info : members)
        if (unpackable(info.attr("filename"))) declared = declared + info.attr("file_size");
    if (declared > py::int_(limit))
        refuse(py::str("its members add up to {} bytes, more than ZOLVANE_ARTIFACTS_MAX_BYTES ({})")
                   .format(declared, limit));
    if (declared > py::int_(kRatioFloorBytes) && declared > py::int_(kMaxCompressionRatio * archive_bytes))
        refuse(py::str("{} bytes expand to {}, more than {} times their size").format(archive_bytes, declared,
                                                                                      kMaxCompressionRatio));
}

// Unpacks the zip file `archive` into the empty folder `into`, counting the bytes written: the sizes the archive
// declares may lie, and nothing is written past `limit`.
void unpack_bounded(py::handle archive, py::handle into, long long archive_bytes, long long limit) {
    py::object os = py::module_::import("os"), path = os.attr("path");
    py::object zipfile = py::module_::import("zipfile");
    // What shutil's unpacking says of a file that is no zip archive.
    if (!truthy(zipfile.attr("is_zipfile")(archive)))
        raise(import_from("shutil", "ReadError"), py::str("{} is not a zip file").format(archive));
    with_block(zipfile.attr("ZipFile")(archive), [&](py::object zip) {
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
                            refuse(py::str("it unpacks to more than ZOLVANE_ARTIFACTS_MAX_BYTES ({}) bytes")
                                       .format(limit));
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
py::list entries_under(py::handle root) {
    py::object path = py::module_::import("os").attr("path");
    py::list entries;
    for (py::handle walked : py::module_::import("os").attr("walk")(root)) {
        py::object relative = path.attr("relpath")(walked[py::int_(0)], root);
        for (int kind = 1; kind <= 2; ++kind)
            for (py::handle name : walked[py::int_(kind)])
                entries.append(py::make_tuple(path.attr("normpath")(path.attr("join")(relative, name)), kind == 1));
    }
    return entries;
}

// Moves everything under `unpacked` into the folder `target`, replacing files of the same names and keeping the
// others. A file where a folder goes, or a folder where a file goes, is refused before anything moves; a stop
// waits until everything has moved, so the folder holds the whole set of before or the whole new one.
void move_into(py::handle unpacked, py::handle target) {
    py::object os = py::module_::import("os"), path = os.attr("path");
    py::list entries = entries_under(unpacked);
    for (py::handle entry : entries) {
        py::object destination = path.attr("join")(target, entry[py::int_(0)]);
        bool folder = truthy(entry[py::int_(1)]);
        if (truthy(path.attr("lexists")(destination)) && truthy(path.attr("isdir")(destination)) != folder)
            refuse(py::str("{} is a {} in {}, and a {} in the archive")
                       .format(entry[py::int_(0)], folder ? "file" : "folder", target, folder ? "folder" : "file"));
    }
    stops::uncut([&] {
        for (py::handle entry : entries) {
            py::object destination = path.attr("join")(target, entry[py::int_(0)]);
            if (truthy(entry[py::int_(1)]))
                os.attr("makedirs")(destination, py::arg("exist_ok") = true);
            else
                os.attr("replace")(path.attr("join")(unpacked, entry[py::int_(0)]), destination);
        }
        return py::none();
    });
}

}  // namespace

void unpack_into(py::handle target, py::handle archive, long long limit) {
    py::object os = py::module_::import("os"), path = os.attr("path");
    py::object destination = path.attr("abspath")(target);
    py::object unpacked = py::module_::import("tempfile").attr("mkdtemp")(
        py::arg("prefix") = ".artifacts-", py::arg("dir") = path.attr("dirname")(destination));
    try_finally(
        [&] {
            unpack_bounded(archive, unpacked, path.attr("getsize")(archive).cast<long long>(), limit);
            move_into(unpacked, destination);
            return py::none();
        },
        [&] { py::module_::import("shutil").attr("rmtree")(unpacked, py::arg("ignore_errors") = true); });
}

void require_folder(py::handle target) {
    py::object path = py::module_::import("os").attr("path");
    if (!truthy(path.attr("lexists")(target)) || truthy(path.attr("isdir")(target))) return;
    py::object code = py::module_::import("errno").attr("ENOTDIR");
    raise(py::handle(PyExc_NotADirectoryError),
          builtin("NotADirectoryError")(code, py::module_::import("os").attr("strerror")(code), target));
}

}  // namespace zv::cloud
