/*
 * Pauses Python's cycle collector around a body and turns it back on afterwards only if it was on,
 * and registers at most one exit hook that freezes the objects still alive.
 */
#include "support/cycle_collector.hpp"

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {

py::object without_cycle_collection(const std::function<py::object()>& body) {
    py::object gc = py::module_::import("gc");
    // Remembered so that a collector that was already off before the call stays off after it.
    bool collecting = truthy(gc.attr("isenabled")());
    if (collecting) gc.attr("disable")();
    return try_finally(body, [&] {
        if (collecting) gc.attr("enable")();
    });
}

void skip_collection_at_exit() {
    static bool registered = false;
    if (registered) return;
    py::module_::import("atexit").attr("register")(py::module_::import("gc").attr("freeze"));
    registered = true;
}

}  // namespace zv
