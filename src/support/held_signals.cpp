#include "support/held_signals.hpp"

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {

bool on_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void with_signals_held(const std::function<void()>& body) {
    if (!on_main_thread()) {
        body();
        return;
    }
    py::object signal = py::module_::import("signal");
    py::list arrived;
    py::object note = make_function("zolvane", "with_signals_held.<locals>.note", {arg("signum"), arg("frame")},
                                    closure([](Args& a, py::handle arrived) -> py::object {
                                        arrived.attr("append")(a[0]);
                                        return py::none();
                                    }, arrived));
    std::vector<std::pair<py::object, py::object>> held;  // signal number, its handler
    try_finally(
        [&] {
            for (const char* name : {"SIGINT", "SIGTERM"}) {
                py::object signum = signal.attr(name);
                py::object handler = signal.attr("getsignal")(signum);
                if (!PyCallable_Check(handler.ptr())) continue;  // SIG_DFL, SIG_IGN, or not set from Python
                signal.attr("signal")(signum, note);
                held.emplace_back(signum, handler);
            }
            body();
            return py::none();
        },
        [&] {
            for (auto& [signum, handler] : held) signal.attr("signal")(signum, handler);
            for (py::handle signum : arrived) signal.attr("raise_signal")(signum);
        });
}

}  // namespace zv
