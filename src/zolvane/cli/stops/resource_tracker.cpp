#include "zolvane/cli/stops/resource_tracker.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "support/pyfunc.hpp"

namespace zv::cli {
namespace {

const char* const kTrackerModule = "multiprocessing.resource_tracker";

// The named semaphores this process made and has not released, and the tracker's pipe, for a release without the
// interpreter. A forked child starts with none of them: its parent's are its parent's to release.
struct Semaphores {
    std::mutex lock;
    std::set<std::string> names;
    int tracker = -1;
};
Semaphores& semaphores() {
    static Semaphores* noted = [] {
        pthread_atfork([] { semaphores().lock.lock(); }, [] { semaphores().lock.unlock(); },
                       [] {
                           semaphores().lock.unlock();
                           semaphores().names.clear();
                           semaphores().tracker = -1;
                       });
        return new Semaphores;  // never freed: a thread may use it as the process exits
    }();
    return *noted;
}

// The tracker's `register` or `unregister` (`noting`), keeping the note of this process's semaphores as it goes.
py::object noting(py::handle original, bool registers) {
    return make_function(
        kTrackerModule, registers ? "register" : "unregister", {arg("name"), arg("rtype")},
        closure(
            [registers](Args& a, py::handle original) -> py::object {
                py::object result = original(a[0], a[1]);
                if (!a[1].equal(py::str("semaphore"))) return result;
                py::object fd = py::module_::import(kTrackerModule).attr("_resource_tracker").attr("_fd");
                std::lock_guard<std::mutex> held(semaphores().lock);
                if (registers) {
                    semaphores().names.insert(a[0].cast<std::string>());
                    semaphores().tracker = fd.is_none() ? -1 : fd.cast<int>();
                } else {
                    semaphores().names.erase(a[0].cast<std::string>());
                }
                return result;
            },
            original));
}

// Blocks SIGHUP in the tracker it starts, and notes the semaphores it is told of.
void adapt(py::handle tracker) {
    py::object hangup = py::module_::import("signal").attr("SIGHUP");
    py::tuple blocked = tracker.attr("_IGNORED_SIGNALS");
    if (blocked.contains(hangup)) return;  // adapted already
    tracker.attr("_IGNORED_SIGNALS") = blocked + py::make_tuple(hangup);
    tracker.attr("register") = noting(tracker.attr("register"), true);
    tracker.attr("unregister") = noting(tracker.attr("unregister"), false);
}

// The module's loader, adapted once the module has run.
py::object blocking_hangup(py::handle loader) {
    py::object exec_module = make_function(
        "zolvane.cli.stops", "TrackerLoader.exec_module", {arg("module")},
        closure([](Args& a, py::handle loader) -> py::object {
            loader.attr("exec_module")(a[0]);
            adapt(a[0]);
            return py::none();
        }, loader));
    return py::module_::import("types").attr("SimpleNamespace")(
        py::arg("create_module") = loader.attr("create_module"), py::arg("exec_module") = exec_module);
}

// A finder in front of the others that hands out the tracker module's own spec with that loader, and leaves once
// it has: the module is loaded only where something makes a semaphore, which most commands never do.
py::object tracker_finder() {
    static py::object* finder = [] {
        auto* made = new py::object(py::module_::import("types").attr("SimpleNamespace")());
        made->attr("find_spec") = make_function(
            "zolvane.cli.stops", "TrackerFinder.find_spec", {arg("fullname"), arg("path"), arg("target", py::none())},
            [made](Args& a) -> py::object {
                if (!a[0].equal(py::str(kTrackerModule))) return py::none();
                py::object spec =
                    py::module_::import("importlib.machinery").attr("PathFinder").attr("find_spec")(a[0], a[1]);
                if (spec.is_none() || spec.attr("loader").is_none()) return spec;
                spec.attr("loader") = blocking_hangup(spec.attr("loader"));
                py::module_::import("sys").attr("meta_path").attr("remove")(*made);
                return spec;
            });
        return made;  // never freed: the finder is the process's
    }();
    return *finder;
}

}  // namespace

void keep_resource_tracker_through_hangups() {
    py::object sys = py::module_::import("sys");
    py::object tracker = sys.attr("modules").attr("get")(kTrackerModule);
    if (!tracker.is_none()) return adapt(tracker);
    py::list meta_path = sys.attr("meta_path");
    if (!meta_path.contains(tracker_finder())) meta_path.insert(0, tracker_finder());
}

void release_semaphores() {
    py::object modules = py::module_::import("sys").attr("modules");
    py::object util = modules.attr("get")("multiprocessing.util");
    py::object synchronize = modules.attr("get")("multiprocessing.synchronize");
    if (util.is_none() || synchronize.is_none()) return;  // no semaphore was made
    py::object release = synchronize.attr("SemLock").attr("_cleanup");
    py::dict finalizers = util.attr("_finalizer_registry");
    for (py::handle key : py::list(finalizers.attr("keys")())) {
        py::object finalizer = finalizers.attr("get")(key);
        if (finalizer.is_none() || !py::getattr(finalizer, "_callback", py::none()).is(release)) continue;
        try {
            finalizer();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // one already gone stays so
        }
    }
}

void release_semaphores_at_once() {
    Semaphores& noted = semaphores();
    std::lock_guard<std::mutex> held(noted.lock);
    for (const std::string& name : noted.names) {
        sem_unlink(name.c_str());
        if (noted.tracker < 0) continue;
        std::string line = "UNREGISTER:" + name + ":semaphore\n";  // the tracker's own message
        [[maybe_unused]] ssize_t n = write(noted.tracker, line.data(), line.size());
    }
    noted.names.clear();
}

}  // namespace zv::cli
