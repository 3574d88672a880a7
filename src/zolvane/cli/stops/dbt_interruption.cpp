/*
 * Cancels dbt's open queries from a detached background thread and waits for dbt's threads to
 * settle. A stop calls cancel_dbt_queries, which records a request and starts the thread only if
 * none is running. The thread takes the GIL and cancels connections of each cancelable adapter
 * until no request is left. wait_for_cancels must not hold the GIL while it waits.
 */
#include "zolvane/cli/stops/dbt_interruption.hpp"

#include <atomic>
#include <thread>

#include "support/thread_exit.hpp"
#include "support/with_block.hpp"

namespace zv::cli {
namespace {

// How often a wait for dbt's threads looks again.
constexpr double kLookAgainAfter = 0.05;

// Whether the code of `frame` is dbt's (dbt-core, its adapters, dbt_common).
bool in_dbt(py::handle frame) {
    // A frame whose globals have no string `__name__` counts as not dbt's.
    py::object module = frame.attr("f_globals").attr("get")("__name__");
    return py::isinstance<py::str>(module) &&
           module.attr("startswith")(py::make_tuple("dbt.", "dbt_common.")).cast<bool>();
}

void cancel_here() {
    // Looks only at already imported modules, so a stop never imports the factory.
    py::object factory = py::module_::import("sys").attr("modules").attr("get")("dbt.adapters.factory");
    if (factory.is_none()) return;  // dbt never opened a connection
    for (py::handle adapter : py::list(factory.attr("FACTORY").attr("adapters").attr("values")())) {
        try {
            if (!adapter.attr("is_cancelable")().cast<bool>()) continue;
            with_block(adapter.attr("connection_named")("master"),
                       [&](py::object) { return adapter.attr("cancel_open_connections")(); });
        } catch (py::error_already_set& e) {
            // One adapter's failure does not stop the others; only non-Exception errors such as
            // KeyboardInterrupt propagate.
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// `wanted` is an unserved request; `running` is set while a cancel thread exists, so at most one
// runs.
std::atomic<bool> wanted{false}, running{false};

void cancel_while_wanted() {
    ThreadExitGuard parked_if_the_interpreter_ends;
    do {
        // If a request arrives after the drain but before `running` clears, the outer check sees
        // it and claims `running` again, unless a new caller already started a thread.
        while (wanted.exchange(false)) {
            // This thread was not made by Python, so it takes the GIL through PyGILState.
            PyGILState_STATE gil = PyGILState_Ensure();
            try {
                cancel_here();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("cancelling dbt's queries on a stop");
            }
            PyGILState_Release(gil);
        }
        running.store(false);
    } while (wanted.load() && !running.exchange(true));
}

}  // namespace

void cancel_dbt_queries() {
    wanted.store(true);
    if (!running.exchange(true)) std::thread(cancel_while_wanted).detach();
}

void wait_for_cancels() {
    // Releases the GIL so the cancel thread can take it.
    py::gil_scoped_release cancel_may_run;
    while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void wait_for_dbt_threads(py::handle before, std::chrono::steady_clock::time_point deadline) {
    py::object sys = py::module_::import("sys"), time = py::module_::import("time");
    py::object threading = py::module_::import("threading");
    py::dict waiting_at;  // thread ident: (frame, line) at the last look
    for (;;) {
        py::object frames = sys.attr("_current_frames")();
        py::dict now_at;
        bool settled = true;
        for (py::handle thread : threading.attr("enumerate")()) {
            if (before.contains(thread)) continue;
            py::object ident = thread.attr("ident"), frame = frames.attr("get")(ident);
            if (frame.is_none()) continue;
            py::tuple at = py::make_tuple(frame, frame.attr("f_lineno"));
            // A thread settles only outside dbt's code and at the same frame and line on two looks
            // in a row.
            settled = settled && !in_dbt(frame) && waiting_at.attr("get")(ident).equal(at);
            now_at[ident] = at;
        }
        // At the deadline it returns even with threads unsettled.
        if (settled || std::chrono::steady_clock::now() >= deadline) return;
        waiting_at = now_at;
        time.attr("sleep")(kLookAgainAfter);
    }
}

}  // namespace zv::cli
