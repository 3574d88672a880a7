#include "zolvane/cli/whole_files/whole_writes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv::cli {
namespace {

constexpr char kSuffix[] = ".zolvane.tmp";

// Whether `name` is that of a new file: ".", the name of the file it replaces, ".", the clock reading, kSuffix.
bool is_new_file_name(std::string_view name) {
    std::string_view suffix = kSuffix;
    if (name.size() <= suffix.size() + 3 || name[0] != '.' || !name.ends_with(suffix)) return false;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    size_t dot = stem.rfind('.');
    std::string_view clock = stem.substr(dot + 1);
    return dot > 1 && !clock.empty() && clock.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the new file `path` when no writer holds its lock, and it is still the file that name leads to.
void remove_if_abandoned(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened, named;
    // A shared lock: a descriptor opened for reading takes one on every file system, also where flock is made of
    // fcntl's locks (NFS), and it is free only while no writer holds the file's.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        opened.st_nlink > 0 && lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino)
        unlink(path.c_str());
    close(fd);
}

}  // namespace

void remove_abandoned_once(py::handle folder) {
    static std::set<std::string>* swept = new std::set<std::string>;  // under the GIL; never freed
    py::object os = py::module_::import("os");
    std::string key = py::bytes(os.attr("fsencode")(folder));
    if (!swept->insert(key).second) return;
    py::list names;
    try {
        names = py::list(os.attr("listdir")(os.attr("fsencode")(folder)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    for (py::handle name : names) {
        std::string text = py::reinterpret_borrow<py::bytes>(name);
        if (is_new_file_name(text)) remove_if_abandoned(key + "/" + text);
    }
}

namespace {

// Takes the lock of the new file `fd`; false when the file went meanwhile (taken for an abandoned one between its
// making and the lock). Where the file system has no locks, the file is written unlocked: no one can take it for
// an abandoned one there either.
bool lock_new_file(int fd) {
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return true;
    struct stat status;
    return fstat(fd, &status) != 0 || status.st_nlink > 0;
}

}  // namespace

NewFile create_beside(py::handle final) {
    py::object os = py::module_::import("os"), path = os.attr("path");
    py::object folder = path.attr("dirname")(final), name = path.attr("basename")(final);
    remove_abandoned_once(folder);
    // The new text may be someone's secret (profiles.yml) until it has the former file's bits.
    int mode = truthy(path.attr("lexists")(final)) ? 0600 : 0666;
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    for (;;) {
        py::object stamp = py::str(py::module_::import("time").attr("time_ns")());
        py::object temp = path.attr("join")(folder, py::str(".{}.{}{}").format(name, stamp, kSuffix));
        py::object fd;
        try {
            fd = os.attr("open")(temp, flags, mode);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
            continue;
        }
        if (lock_new_file(fd.cast<int>())) return NewFile{fd, temp};
        os.attr("close")(fd);
    }
}

void put_in_place(const NewFile& file, py::handle final) {
    py::object os = py::module_::import("os");
    on_error(
        [&] {
            try {
                py::object bits =
                    py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(final).attr("st_mode"));
                os.attr("fchmod")(file.fd, bits);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
            }
            os.attr("replace")(file.path, final);
        },
        [&] { discard(file); });
}

void remove_if_present(py::handle path) {
    try {
        py::module_::import("os").attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

void discard(const NewFile& file) { remove_if_present(file.path); }

void replace_file(py::handle path, const char* mode, const std::function<void(py::object)>& write) {
    py::object os = py::module_::import("os");
    py::object final = os.attr("path").attr("realpath")(path);
    NewFile file = create_beside(final);
    stops::GeneratedFile registered(file.path);
    try_finally(
        [&] {
            on_error(
                [&] {
                    py::object stream = std::string_view(mode).find('b') == std::string_view::npos
                                            ? builtin("open")(file.fd, mode, py::arg("encoding") = "utf-8",
                                                              py::arg("closefd") = false)
                                            : builtin("open")(file.fd, mode, py::arg("closefd") = false);
                    with_block(stream, [&](py::object opened) {
                        write(opened);
                        opened.attr("flush")();
                        os.attr("fsync")(file.fd);
                        return py::none();
                    });
                },
                [&] { discard(file); });
            put_in_place(file, final);
            return py::none();
        },
        [&] { os.attr("close")(file.fd); });
}

}  // namespace zv::cli
