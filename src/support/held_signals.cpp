#include "support/held_signals.hpp"

#include <pybind11/pybind11.h>

#include <optional>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {

bool on_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

StopHandlers::StopHandlers(py::handle stand_in) : signal_(py::module_::import("signal")) {
    if (!on_main_thread()) return;
    for (const char* name : {"SIGINT", "SIGTERM", "SIGUSR1"}) {
        py::object signum = signal_.attr(name);
        py::object handler = signal_.attr("getsignal")(signum);
        if (!PyCallable_Check(handler.ptr())) continue;  // SIG_DFL, SIG_IGN, or not set from Python
        signal_.attr("signal")(signum, stand_in);
        held_.emplace_back(signum, handler);
    }
}

std::vector<py::object> StopHandlers::signals() const {
    std::vector<py::object> numbers;
    for (const auto& [signum, handler] : held_) numbers.push_back(signum);
    return numbers;
}

void StopHandlers::restore(py::handle arrived) {
    std::optional<py::error_already_set> raised;
    for (auto& [signum, handler] : held_) {
        // Each attempt may first run the handler of a pending signal, which can raise; the attempt
        // repeats until the handler is set, and only the first such error is kept.
        for (bool set = false; !set;) {
            try {
                signal_.attr("signal")(signum, handler);
                set = true;
            } catch (py::error_already_set& e) {
                if (!raised) raised = std::move(e);
            }
        }
    }
    held_.clear();
    // Noted signals are raised only once every handler is back and no error arose, so each one
    // reaches its original handler.
    if (raised) throw std::move(*raised);
    for (py::handle signum : arrived) signal_.attr("raise_signal")(signum);
}

SignalHold::SignalHold(const std::function<void(py::handle)>& on_arrival, bool for_children)
    : during_(std::make_shared<std::function<void(py::handle)>>(on_arrival)), former_mask_(py::none()) {
    auto during = during_;
    py::object note = make_function("zolvane", "SignalHold.<locals>.note", {arg("signum"), arg("frame")},
                                    closure([during](Args& a, py::handle arrived) -> py::object {
                                        arrived.attr("append")(a[0]);
                                        if (*during) (*during)(a[0]);
                                        return py::none();
                                    }, arrived_));
    handlers_ = std::make_unique<StopHandlers>(note);
    if (for_children && on_main_thread()) {
        py::object signal = py::module_::import("signal");
        py::list interrupt;
        interrupt.append(signal.attr("SIGINT"));
        former_mask_ = signal.attr("pthread_sigmask")(signal.attr("SIG_BLOCK"), interrupt);
    }
}

void SignalHold::release() {
    *during_ = nullptr;
    if (!former_mask_.is_none()) {
        // A SIGINT that waited in the mask is delivered now, and noted, before the handlers go back.
        py::object signal = py::module_::import("signal");
        signal.attr("pthread_sigmask")(signal.attr("SIG_SETMASK"), former_mask_);
        former_mask_ = py::none();
    }
    handlers_->restore(arrived_);
}

namespace {

void run_held(const std::function<void()>& body, const std::function<void(py::handle)>& on_arrival,
              bool for_children) {
    if (!on_main_thread()) {
        body();
        return;
    }
    SignalHold hold(on_arrival, for_children);
    try_finally(
        [&] {
            body();
            return py::none();
        },
        [&] { hold.release(); });
}

}  // namespace

void with_signals_held(const std::function<void()>& body, const std::function<void(py::handle)>& on_arrival) {
    run_held(body, on_arrival, false);
}

void with_workers_starting(const std::function<void()>& body) { run_held(body, nullptr, true); }

}  // namespace zv
