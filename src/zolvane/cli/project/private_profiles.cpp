#include "zolvane/cli/project/private_profiles.hpp"

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv::cli {
namespace {

constexpr const char* kPrefix = "zolvane-profile-";

py::object os() { return py::module_::import("os"); }

// An open descriptor of the folder `folder` on which this process holds the exclusive lock, or None: when the
// folder is gone, or another process holds the lock.
py::object locked_folder(py::handle folder) {
    py::object fcntl = py::module_::import("fcntl");
    py::object fd;
    try {
        fd = os().attr("open")(folder, os().attr("O_RDONLY") | os().attr("O_DIRECTORY"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // gone, no folder, or another user's
        return py::none();
    }
    try {
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
    } catch (py::error_already_set& e) {
        os().attr("close")(fd);
        if (!e.matches(PyExc_BlockingIOError)) throw;
        return py::none();
    }
    return fd;
}

// Whether the descriptor `fd` still opens the folder named `folder` (which another run may have removed).
bool still_named(py::handle fd, py::handle folder) {
    try {
        return truthy(os().attr("path").attr("samestat")(os().attr("fstat")(fd), os().attr("stat")(folder)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return false;
    }
}

// Removes the private folders in `parent` whose run has ended: nobody holds their lock.
void remove_ended_runs_folders(py::handle parent) {
    py::list names = os().attr("listdir")(parent);
    names.attr("sort")();
    for (py::handle name : names) {
        if (!truthy(name.attr("startswith")(kPrefix))) continue;
        py::object folder = os().attr("path").attr("join")(parent, name);
        py::object fd = locked_folder(folder);
        if (fd.is_none()) continue;
        try_finally([&] { return py::module_::import("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true); },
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
    // Another run may take the new folder for an ended run's before this one holds its lock, and remove it: then
    // this one makes another, and waits for no one.
    py::object folder, fd;
    while (true) {
        folder = tempfile.attr("mkdtemp")(py::arg("prefix") = kPrefix);
        fd = locked_folder(folder);
        if (!fd.is_none() && still_named(fd, folder)) break;
        if (!fd.is_none()) os().attr("close")(fd);
    }
    stops::GeneratedFile generated(folder);  // gone with what it holds if the process must end at once
    return try_finally([&] { return run(folder); },
                       [&] {
                           py::module_::import("shutil").attr("rmtree")(folder, py::arg("ignore_errors") = true);
                           os().attr("close")(fd);
                       });
}

}  // namespace zv::cli
