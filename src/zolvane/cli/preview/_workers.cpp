// zolvane.cli.preview._workers: what a preview worker process runs when it starts, before its first model, and
// how the parent starts it.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/stops/stops.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

namespace zv {
namespace {

// How often the watchdog looks for its parent, and how long a worker whose parent is gone may take to stop its
// model (its generated files are removed on the way) before it ends regardless: the pool waits for a parent that
// will never read its results.
constexpr auto kParentCheckInterval = std::chrono::milliseconds(200);
constexpr auto kStopGrace = std::chrono::seconds(5);

std::once_flag watching;

// Runs without the interpreter: it only reads the parent's pid and signals its own process.
void watch_parent(pid_t parent) {
    while (getppid() == parent) std::this_thread::sleep_for(kParentCheckInterval);
    kill(getpid(), SIGTERM);  // the pool's worker turns it into an interrupt of the model it runs
    std::this_thread::sleep_for(kStopGrace);
    _exit(1);
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");

    // A worker whose parent is gone (killed outright, or crashed) would go on running dbt for nobody and keep the
    // pool's helper processes alive: the watchdog, started once in a process, ends it. `shared` is the pool's
    // shared object, which the pool hands to a worker_init.
    def(g, "end_with_parent", {arg("parent_pid"), star_args("shared")}, [](Args& a) -> py::object {
        pid_t parent = a[0].cast<pid_t>();
        std::call_once(watching, [parent] { std::thread(watch_parent, parent).detach(); });
        return py::none();
    });

    // The pool's worker_init, made in the parent. The pool calls it with a worker's first model only, while a
    // worker that waits for its first model must end with its parent too: a spawned worker unpickles its
    // worker_init as it starts, and that starts the watchdog.
    ClassBuilder cls(g, "ParentWatch");
    cls.method("__init__", {arg("self"), arg("parent_pid")}, [g](Args& a) -> py::object {
        a[0].attr("parent_pid") = a[1];
        if (!global(g, "os").attr("getpid")().equal(a[1])) global(g, "end_with_parent")(a[1]);
        return py::none();
    });
    cls.method("__call__", {arg("self"), star_args("shared")}, [](Args&) -> py::object { return py::none(); });
    cls.method("__reduce__", {arg("self")}, [](Args& a) -> py::object {
        return py::make_tuple(py::type::handle_of(a[0]), py::make_tuple(a[0].attr("parent_pid")));
    });
    cls.finish();

    // Stands, in the parent, for the guard that the pool puts around each worker's start, which sets SIGINT
    // ignored so that the worker inherits it ignored: a Ctrl-C meanwhile was lost, and a SIGTERM cut the start
    // data the worker waits for (it then failed with a traceback). Here the start is one that a stop waits for.
    ClassBuilder start(g, "WorkerStart");
    start.method("__enter__", {arg("self")}, [](Args& a) -> py::object {
        auto* held = new stops::ProcessStart;
        a[0].attr("hold") = py::capsule(held, [](void* p) { delete static_cast<stops::ProcessStart*>(p); });
        return py::none();
    });
    start.method("__exit__", {arg("self"), star_args("exc")}, [](Args& a) -> py::object {
        py::object held = a[0].attr("__dict__").attr("pop")("hold");
        held.cast<py::capsule>().get_pointer<stops::ProcessStart>()->finish();
        return py::none();
    });
    start.finish();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview._workers", zv::body);
