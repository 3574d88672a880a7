#include "zolvane/cli/dbt_stops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <string>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv::cli {
namespace {

// Whether the code of `frame` is dbt's (dbt-core, its adapters, dbt_common).
bool in_dbt(py::handle frame) {
    py::object module = frame.attr("f_globals").attr("get")("__name__");
    return py::isinstance<py::str>(module) &&
           module.attr("startswith")(py::make_tuple("dbt.", "dbt_common.")).cast<bool>();
}

// Whether this process holds a file under `folder` (its path as the file system has it) open for writing, not
// appending: dbt rewrites its artifacts in place, and one that is open now would be left cut. (A database file is
// open for reading and writing, a log for appending.)
bool writing_under(const std::string& folder) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return false;
    bool writing = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        std::string fd = entry->d_name;
        char target[PATH_MAX];
        ssize_t length = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (length <= static_cast<ssize_t>(folder.size()) || target[folder.size()] != '/' ||
            folder.compare(0, folder.size(), target, folder.size()) != 0)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::string key;
        unsigned flags = 0;
        while (info >> key && key != "flags:") info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        if (!(info >> std::oct >> flags)) continue;
        if ((flags & O_ACCMODE) == O_WRONLY && !(flags & O_APPEND)) {
            writing = true;
            break;
        }
    }
    closedir(fds);
    return writing;
}

// Cancels what dbt's adapters have running, as dbt does on Ctrl-C, from a connection of the calling thread. A
// cancel that fails leaves the query to end on its own.
py::object cancel_queries(Args&) {
    py::object factory = py::module_::import("sys").attr("modules").attr("get")("dbt.adapters.factory");
    if (factory.is_none()) return py::none();  // dbt never opened a connection
    for (py::handle adapter : py::list(factory.attr("FACTORY").attr("adapters").attr("values")())) {
        try {
            if (!adapter.attr("is_cancelable")().cast<bool>()) continue;
            with_block(adapter.attr("connection_named")("master"),
                       [&](py::object) { return adapter.attr("cancel_open_connections")(); });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

// How long dbt's threads may take to settle after a stop, their queries cancelled, and how often a wait for them
// looks again.
constexpr double kThreadsSettleWithin = 10.0;
constexpr double kLookAgainAfter = 0.05;

// After a stop, the threads that dbt started since `before` settle before dbt's run is over: the interpreter ends
// daemon threads as it exits, and one cut inside a C++ library (DuckDB closing a connection) aborts the whole
// process. A thread has settled once it has ended, or waits outside dbt's code where it waited
// a moment ago (an idle pool's worker, which nothing will cut).
void wait_for_threads_to_settle(py::handle before) {
    py::object sys = py::module_::import("sys"), time = py::module_::import("time");
    py::object threading = py::module_::import("threading");
    double deadline = time.attr("monotonic")().cast<double>() + kThreadsSettleWithin;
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
            settled = settled && !in_dbt(frame) && waiting_at.attr("get")(ident).equal(at);
            now_at[ident] = at;
        }
        if (settled || time.attr("monotonic")().cast<double>() >= deadline) return;
        waiting_at = now_at;
        time.attr("sleep")(kLookAgainAfter);
    }
}

}  // namespace

py::object run_dbt(StopRequests& requests, const std::function<py::object()>& invoke) {
    return requests.interrupting([&] {
        py::set before(py::module_::import("threading").attr("enumerate")());
        return try_finally(invoke, [&] {
            if (!requests.stopped()) return;
            requests.drop_deferred_interrupt();
            wait_for_threads_to_settle(before);
        });
    });
}

void with_dbt_stoppable(py::handle target_path, const std::function<void(StopRequests&)>& body) {
    py::object os = py::module_::import("os");
    std::string folder = py::bytes(os.attr("fsencode")(os.attr("path").attr("realpath")(target_path)));
    py::object cancel = make_function("zolvane.cli.project", "cancel_queries", {}, &cancel_queries);
    with_stop_requests([folder](py::handle) { return writing_under(folder); }, cancel, body);
}

}  // namespace zv::cli
