/*
 * Serializes work on a folder across processes with an exclusive flock on the folder's own
 * descriptor. A per-thread count keyed by real path lets nested calls on one thread run inside the
 * lock already held. The catalog variant locks the folder of the catalog file.
 */
#include "zolvane/cli/folder_lock.hpp"

#include "support/text.hpp"
#include "support/with_block.hpp"

#include <map>
#include <string>

namespace zv::cli {
namespace {

// How many times this thread holds each folder's lock, by the folder's real path.
thread_local std::map<std::string, int> held;

py::object holding(const std::string& key, const std::function<py::object()>& body) {
    ++held[key];
    // The count goes up before the body and down after it on every path; at zero the entry goes,
    // so a later call locks the folder anew.
    return try_finally(body, [&] {
        if (--held[key] == 0) held.erase(key);
    });
}

}  // namespace

py::object with_folder_lock(py::handle folder, const std::function<py::object()>& body) {
    py::object os = py::module_::import("os");
    py::object real = os.attr("path").attr("realpath")(folder);
    std::string key = utf8_bytes(real);
    // A counted real path means this thread already holds the lock; a flock on a second descriptor
    // of the same folder would wait on that lock forever.
    if (held.count(key)) return holding(key, body);

    py::object fcntl = py::module_::import("fcntl");
    py::object fd = os.attr("open")(real, os.attr("O_RDONLY"));
    return try_finally(
        [&] {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
            return holding(key, body);
        },
        [&] { os.attr("close")(fd); });
}

py::object with_catalog_lock(py::handle proj, const std::function<py::object()>& body) {
    py::object os = py::module_::import("os");
    py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(proj.attr("catalog_path")));
    try {
        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        // Only an OSError from makedirs runs the body unlocked; any other error propagates.
        if (!e.matches(PyExc_OSError)) throw;
        return body();  // no folder to write a catalog into: dbt reports why
    }
    return with_folder_lock(folder, body);
}

}  // namespace zv::cli
