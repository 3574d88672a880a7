/*
 * Runs a body under an exclusive flock of a file, reopening and relocking for as long as the file
 * it locked is no longer the one at the path.
 */
#include "zolvane/cli/file_lock.hpp"

#include "support/with_block.hpp"

namespace zv::cli {

py::object with_file_lock(py::handle path, const std::function<py::object()>& body) {
    py::object os = py::module_::import("os"), fcntl = py::module_::import("fcntl");
    for (;;) {
        py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
        bool locked_current = false;
        py::object result = try_finally(
            [&]() -> py::object {
                fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
                py::object held = os.attr("fstat")(fd), now = os.attr("stat")(path);
                // Equal inode and device mean no replacement happened while flock waited;
                // otherwise the body is skipped, the descriptor closed, and the loop locks the new
                // file.
                locked_current = held.attr("st_ino").equal(now.attr("st_ino")) &&
                                 held.attr("st_dev").equal(now.attr("st_dev"));
                return locked_current ? body() : py::none();
            },
            [&] { os.attr("close")(fd); });
        if (locked_current) return result;
    }
}

}  // namespace zv::cli
