#include "zolvane/cli/whole_files/file_rewrite.hpp"

#include "support/builtins.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"
#include "zolvane/cli/whole_files/file_lock.hpp"
#include "zolvane/cli/whole_files/whole_writes.hpp"

namespace zv::cli {
namespace {

// Writes `data` over the open file `fd` from its start and cuts the file to its length.
void write_whole(py::handle os, py::handle fd, py::handle data) {
    py::object view = builtin("memoryview")(data);
    Py_ssize_t size = py::len(data), done = 0;
    while (done < size) done += os.attr("pwrite")(fd, view[py::slice(done, size, 1)], done).cast<Py_ssize_t>();
    os.attr("ftruncate")(fd, size);
}

// Writes over the file through the lock's descriptor `locked` when it is open for writing (closing another
// descriptor of the file would end a POSIX lock), else through one of its own.
void write_in_place(py::handle os, py::handle path, py::handle data, py::handle locked) {
    py::object old = read_all(locked);
    py::object flags = py::module_::import("fcntl").attr("fcntl")(locked, py::module_::import("fcntl").attr("F_GETFL"));
    bool writable = !(flags & os.attr("O_ACCMODE")).equal(os.attr("O_RDONLY"));
    py::object fd = writable ? py::reinterpret_borrow<py::object>(locked) : os.attr("open")(path, os.attr("O_WRONLY"));
    try_finally(
        [&] {
            on_error([&] { write_whole(os, fd, data); }, [&] { write_whole(os, fd, old); });
            return py::none();
        },
        [&] {
            if (!writable) os.attr("close")(fd);
        });
}

// Gives the new file `fd` the owner and group of the file whose status is `old`; false when this user may not.
bool take_owner(py::handle os, py::handle fd, py::handle old) {
    py::object uid = old.attr("st_uid"), gid = old.attr("st_gid"), now = os.attr("fstat")(fd);
    if (uid.equal(now.attr("st_uid")) && gid.equal(now.attr("st_gid"))) return true;
    try {
        os.attr("fchown")(fd, uid, gid);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Writes `data` to a new file beside `path` with the owner, group and mode of the file (status `old`), which then
// takes its place; false, with nothing changed, when the folder takes no new file or the new file cannot have that
// owner and group.
bool replace_whole(py::handle os, py::handle path, py::handle old, py::handle data) {
    NewFile file;
    try {
        file = create_beside(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_PermissionError)) throw;
        return false;
    }
    bool owned = false;
    try_finally(
        [&] {
            on_error(
                [&] {
                    owned = take_owner(os, file.fd, old);
                    if (owned) write_whole(os, file.fd, data);
                },
                [&] { discard(file); });
            owned ? put_in_place(file, path) : discard(file);
            return py::none();
        },
        [&] { os.attr("close")(file.fd); });
    return owned;
}

}  // namespace

void rewrite_file(py::handle path, py::handle data, py::handle locked) {
    py::object os = py::module_::import("os");
    py::object real = os.attr("path").attr("realpath")(path);
    py::object old = os.attr("stat")(real);
    // A stop waits for the write, and for the old text put back when the write fails: a file written over in
    // place and left in the middle would hold part of each.
    stops::uncut([&] {
        if (old.attr("st_nlink").cast<long>() > 1 || !replace_whole(os, real, old, data))
            write_in_place(os, real, data, locked);
        return py::none();
    });
}

}  // namespace zv::cli
