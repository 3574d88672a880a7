/*
 * Makes SIGTERM behave like Ctrl-C for the running click command. On the main thread, inside a
 * click context, and only while SIGTERM has its default action, a handler is installed that raises
 * SystemExit with kTerminatedStatus. The earlier action is registered with the context's
 * `call_on_close`, so it is restored when the command ends.
 */
#include "zolvane/cli/termination.hpp"

#include "support/held_signals.hpp"
#include "support/pyfunc.hpp"

namespace zv::cli {
namespace {

void stop(py::object signal, py::handle signum) {
    // SIGTERM is set to be ignored before SystemExit is raised, so a second SIGTERM during the
    // cleanup that the exit unwinds cannot run this handler again.
    signal.attr("signal")(signum, signal.attr("SIG_IGN"));
    PyErr_SetObject(PyExc_SystemExit, py::int_(kTerminatedStatus).ptr());
    throw py::error_already_set();
}

}  // namespace

void stop_cleanly_on_sigterm() {
    if (!on_main_thread()) return;
    py::object context = import_from("click", "get_current_context")(py::arg("silent") = true);
    if (context.is_none()) return;  // the action could not be restored
    py::object signal = py::module_::import("signal");
    py::object sigterm = signal.attr("SIGTERM");
    py::object former = signal.attr("getsignal")(sigterm);
    if (!former.equal(signal.attr("SIG_DFL"))) return;  // someone who embeds us decides for themselves

    signal.attr("signal")(sigterm, py::cpp_function([signal](py::object signum, py::object) { stop(signal, signum); }));
    py::object restore = py::cpp_function([signal, sigterm, former] { signal.attr("signal")(sigterm, former); });
    context.attr("call_on_close")(restore);
}

}  // namespace zv::cli
