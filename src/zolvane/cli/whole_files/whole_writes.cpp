#include "zolvane/cli/whole_files/whole_writes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"
#include "zolvane/cli/whole_files/dbt_whole_writes.hpp"

namespace zv::cli {
namespace {

constexpr char kSuffix[] = ".zolvane.tmp";

// Whether `name` is "." then a stem, ".", digits (a clock reading) and `suffix`: a new file of ours
// (".<name>.<clock>.zolvane.tmp"), or the former catalog that a docs generate of our previous version set aside
// (stem "catalog.json", suffix ".kept").
bool is_stamped_name(std::string_view name, std::string_view suffix) {
    if (name.size() <= suffix.size() + 3 || name[0] != '.' || !name.ends_with(suffix)) return false;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    size_t dot = stem.rfind('.');
    std::string_view clock = stem.substr(dot + 1);
    return dot > 1 && !clock.empty() && clock.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_set_aside_catalog(std::string_view name) {
    return is_stamped_name(name, ".kept") && name.substr(0, 14) == ".catalog.json." &&
           name.find('.', 14) == name.size() - 5;
}

// Removes the file `path` of this user when no writer holds its lock, and it is still the file that name leads to.
void remove_if_abandoned(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened, named;
    // A shared lock: a descriptor opened for reading takes one on every file system, also where flock is made of
    // fcntl's locks (NFS), and it is free only while no writer holds the file's.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        opened.st_nlink > 0 && opened.st_uid == geteuid() && lstat(path.c_str(), &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        unlink(path.c_str());
    close(fd);
}

// Whether no process holds the lock of the folder itself, which our previous version's docs generate held while
// the catalog it set aside was its own.
bool folder_lock_free(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    return free;
}

}  // namespace

py::dict whole_writes_text() {
    static py::dict* names = [] {
        auto* made = new py::dict();  // never freed: dbt may run until the interpreter ends
        (*made)["__name__"] = "zolvane.cli.project";
        (*made)["__builtins__"] = py::module_::import("builtins");
        py::object code = builtin("compile")(kDbtWholeWrites, "zolvane/cli/whole_files/dbt_whole_writes.py", "exec");
        builtin("exec")(code, *made);
        return made;
    }();
    return *names;
}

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
    std::optional<bool> previous_version_done;
    for (py::handle name : names) {
        std::string text = py::reinterpret_borrow<py::bytes>(name);
        bool ours = is_stamped_name(text, kSuffix);
        if (!ours && is_set_aside_catalog(text)) {
            if (!previous_version_done) previous_version_done = folder_lock_free(key);
            ours = *previous_version_done;
        }
        if (ours) remove_if_abandoned(key + "/" + text);
    }
}

NewFile create_beside(py::handle final) {
    py::object path = py::module_::import("os").attr("path");
    remove_abandoned_once(path.attr("dirname")(final));
    std::vector<py::object> made = unpack(whole_writes_text()["create_beside"](final), 2);
    return NewFile{made[0], made[1]};
}

void put_in_place(const NewFile& file, py::handle final) {
    whole_writes_text()["put_in_place"](file.fd, file.path, final);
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
