#include "support/held_signals.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {

bool on_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void with_signals_held(const std::function<void()>& body, const std::function<void(py::handle)>& on_arrival) {
    if (!on_main_thread()) {
        body();
        return;
    }
    py::object signal = py::module_::import("signal");
    py::list arrived;
    // Someone may keep the handler beyond this call (signal.getsignal); `on_arrival` is only called during it.
    auto during = std::make_shared<std::function<void(py::handle)>>(on_arrival);
    py::object note = make_function("zolvane", "with_signals_held.<locals>.note", {arg("signum"), arg("frame")},
                                    closure([during](Args& a, py::handle arrived) -> py::object {
                                        arrived.attr("append")(a[0]);
                                        if (*during) (*during)(a[0]);
                                        return py::none();
                                    }, arrived));
    std::vector<std::pair<py::object, py::object>> held;  // signal number, its handler
    try_finally(
        [&] {
            for (const char* name : {"SIGINT", "SIGTERM", "SIGUSR1"}) {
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
            *during = nullptr;
            // Setting a handler first runs the handlers of signals pending by then, and sets nothing when one of
            // them raises: every handler is put back all the same, and the first such error passes on.
            std::optional<py::error_already_set> raised;
            for (auto& [signum, handler] : held) {
                for (bool set = false; !set;) {
                    try {
                        signal.attr("signal")(signum, handler);
                        set = true;
                    } catch (py::error_already_set& e) {
                        if (!raised) raised = std::move(e);
                    }
                }
            }
            if (raised) throw std::move(*raised);
            for (py::handle signum : arrived) signal.attr("raise_signal")(signum);
        });
}

}  // namespace zv
