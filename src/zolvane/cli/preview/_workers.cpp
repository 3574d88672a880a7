// zolvane.cli.preview._workers: what a preview worker process runs when it starts, before its first model.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace zv {
namespace {

// How often the watchdog looks for its parent, and how long a worker whose parent is gone may take to stop its
// model (its generated files are removed on the way) before it ends regardless: the pool waits for a parent that
// will never read its results.
constexpr auto kParentCheckInterval = std::chrono::milliseconds(200);
constexpr auto kStopGrace = std::chrono::seconds(5);

// Runs without the interpreter: it only reads the parent's pid and signals its own process.
void watch_parent(pid_t parent) {
    while (getppid() == parent) std::this_thread::sleep_for(kParentCheckInterval);
    kill(getpid(), SIGTERM);  // the pool's worker turns it into an interrupt of the model it runs
    std::this_thread::sleep_for(kStopGrace);
    _exit(1);
}

void body(py::dict g) {
    // A worker whose parent is gone (killed outright, or crashed) would go on running dbt for nobody and keep the
    // pool's helper processes alive. `shared` is the pool's shared object, which the pool hands over too.
    def(g, "end_with_parent", {arg("parent_pid"), star_args("shared")}, [](Args& a) -> py::object {
        std::thread(watch_parent, a[0].cast<pid_t>()).detach();
        return py::none();
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview._workers", zv::body);
