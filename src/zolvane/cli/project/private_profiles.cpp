#include "zolvane/cli/project/private_profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv::cli {
namespace {

constexpr const char* kPrefix = "zolvane-profile-";

// A run's folder holds this file once the run holds the folder's lock: the mark of a folder that a run made, a
// name and a text that no user writes by chance (a mode, the sticky bit among them, is any folder's to have). A
// folder with the mark is never one whose run has not taken its lock yet.
constexpr char kMarkName[] = ".zolvane-run-folder";
constexpr char kMarkText[] = "zolvane: a run's private profiles folder, removed once that run has ended\n";

py::object os() { return py::module_::import("os"); }

bool of_this_user(py::handle fd) {
    return py::object(os().attr("fstat")(fd).attr("st_uid")).equal(os().attr("geteuid")());
}

// A descriptor of the folder `folder`, never of what a link of that name points to.
py::object open_folder(py::handle folder) {
    return os().attr("open")(folder, os().attr("O_RDONLY") | os().attr("O_DIRECTORY") | os().attr("O_NOFOLLOW"));
}

// Takes the exclusive lock of the folder open at `fd`; false when another process holds it.
bool locked(py::handle fd) {
    py::object fcntl = py::module_::import("fcntl");
    try {
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BlockingIOError)) throw;
        return false;
    }
}

// Leaves the mark in the folder open at `fd`, a file of its own (never one a link of that name leads to).
void mark(py::handle fd) {
    py::object flags = os().attr("O_WRONLY") | os().attr("O_CREAT") | os().attr("O_EXCL") | os().attr("O_NOFOLLOW");
    py::object file = os().attr("open")(kMarkName, flags, 0600, py::arg("dir_fd") = fd);
    try_finally([&] { return os().attr("write")(file, py::bytes(kMarkText)); }, [&] { os().attr("close")(file); });
}

// Whether the folder open at `folder` holds the mark: a regular file of this user with the mark's text alone.
bool marked(int folder) {
    int file = openat(folder, kMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return false;  // none, or a link
    struct stat status;
    char text[sizeof kMarkText];  // a byte more than the mark's text: a longer file is no mark
    constexpr ssize_t length = sizeof kMarkText - 1;
    bool found = fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                 read(file, text, sizeof text) == length && std::memcmp(text, kMarkText, length) == 0;
    close(file);
    return found;
}

// Whether the folder open at `fd` is one that a run of this user made and that its run no longer holds: it was
// killed outright.
bool left_by_an_ended_run(py::handle fd) { return of_this_user(fd) && marked(fd.cast<int>()) && locked(fd); }

// Removes the folders in `parent` that runs of this user left when they were killed outright.
void remove_ended_runs_folders(py::handle parent) {
    py::list names = os().attr("listdir")(parent);
    names.attr("sort")();
    for (py::handle name : names) {
        if (!truthy(name.attr("startswith")(kPrefix))) continue;
        py::object folder = os().attr("path").attr("join")(parent, name);
        py::object fd;
        try {
            fd = open_folder(folder);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;  // gone, a link, or no folder
            continue;
        }
        try_finally(
            [&] {
                if (left_by_an_ended_run(fd))
                    py::module_::import("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
                return py::none();
            },
            [&] { os().attr("close")(fd); });
    }
}

}  // namespace

py::object profiles_of_the_project(py::handle proj, py::handle profiles) {
    py::dict copy;
    if (profiles.contains("config")) copy["config"] = profiles["config"];
    py::object name = proj.attr("dbt_project_yml")["profile"];
    py::object profile = profiles[name];
    py::object target = profile["target"];
    py::dict outputs, kept;
    outputs[target] = profile["outputs"][target];
    kept["target"] = target;
    kept["outputs"] = outputs;
    copy[name] = kept;
    return copy;
}

py::object with_private_profiles_folder(const std::function<py::object(py::handle folder)>& run) {
    py::object tempfile = py::module_::import("tempfile");
    remove_ended_runs_folders(tempfile.attr("gettempdir")());
    py::object folder = tempfile.attr("mkdtemp")(py::arg("prefix") = kPrefix);
    stops::GeneratedFile generated(folder);  // gone with what it holds if the process must end at once
    py::object fd = open_folder(folder);
    return try_finally(
        [&] {
            // Unmarked, the new folder is no other run's to lock: its lock is free.
            py::object fcntl = py::module_::import("fcntl");
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
            mark(fd);
            return run(folder);
        },
        [&] {
            py::module_::import("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
            os().attr("close")(fd);
        });
}

}  // namespace zv::cli
