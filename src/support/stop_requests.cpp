#include "support/stop_requests.hpp"

#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {

namespace {

// How often a request that waits for a step to finish is put to the main thread again.
constexpr auto kAskAgainEvery = std::chrono::milliseconds(20);

// What the C-level signal handler shares with the watching thread: one call at a time uses it (a second one,
// nested, leaves the requests to the first), and it lives as long as the process, so a handler running on any
// thread never reaches freed memory.
struct Chain {
    int wake[2] = {-1, -1};  // the handler writes each signal's number here; the end of a call writes 0
    struct sigaction former[NSIG];
    std::atomic<unsigned> arrivals{0};
    std::atomic<int> deferred{0};  // a signal whose interrupt waits for a step to finish
    std::atomic<bool> in_use{false};
};
Chain chain;

void open_wake_pipe() {
    if (chain.wake[0] >= 0) return;
    if (pipe2(chain.wake, O_NONBLOCK | O_CLOEXEC) == 0) return;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// Reads what the wake pipe holds: whether a request came (a signal's number), and whether the call is over (0).
struct Woken {
    bool request = false;
    bool end = false;
};
Woken drain_wake_pipe() {
    char bytes[64];
    Woken woken;
    for (ssize_t n; (n = read(chain.wake[0], bytes, sizeof bytes)) > 0;)
        for (ssize_t i = 0; i < n; ++i) (bytes[i] == 0 ? woken.end : woken.request) = true;
    return woken;
}

void wake(char byte) {
    [[maybe_unused]] ssize_t written = write(chain.wake[1], &byte, 1);  // a full pipe already holds a wake-up
}

// Chained in front of Python's own C-level handler: wakes the watching thread, then lets Python note the signal.
extern "C" void on_stop_signal(int signum, siginfo_t* info, void* context) {
    int saved_errno = errno;
    chain.arrivals.fetch_add(1);
    wake(static_cast<char>(signum));
    errno = saved_errno;
    const struct sigaction& former = chain.former[signum];
    if (former.sa_flags & SA_SIGINFO) {
        if (former.sa_sigaction) former.sa_sigaction(signum, info, context);
    } else if (former.sa_handler != SIG_DFL && former.sa_handler != SIG_IGN) {
        former.sa_handler(signum);
    }
}

void chain_handlers(const std::vector<int>& signals) {
    for (int signum : signals) {
        sigaction(signum, nullptr, &chain.former[signum]);
        struct sigaction ours = chain.former[signum];
        ours.sa_sigaction = on_stop_signal;
        ours.sa_flags |= SA_SIGINFO;
        sigaction(signum, &ours, nullptr);
    }
}

void unchain_handlers(const std::vector<int>& signals) {
    for (int signum : signals) sigaction(signum, &chain.former[signum], nullptr);
}

// The watching thread. At each request it cuts short what the main thread may wait for, whether or not the main
// thread could run its handler: a call that checks for signals itself may not stop on an interrupt alone. It
// takes no signal itself: they go to the threads that Python lets see them.
void watch(py::handle on_request) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        pollfd woken_by{chain.wake[0], POLLIN, 0};
        int timeout = chain.deferred.load() ? static_cast<int>(kAskAgainEvery.count()) : -1;
        if (poll(&woken_by, 1, timeout) < 0 && errno != EINTR) return;
        Woken woken = drain_wake_pipe();
        if (woken.end) return;
        if (woken.request) {
            py::gil_scoped_acquire interpreter;
            try {
                on_request();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("cutting a call short on a request to stop");
            }
        }
        // Runs the Python handler again, which interrupts once the step is over.
        if (int deferred = chain.deferred.load()) PyErr_SetInterruptEx(deferred);
    }
}

// Whether a frame from `frame` outwards imports a module: an extension module interrupted while it initializes
// can end the whole process.
bool importing(py::handle frame) {
    for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none(); f = f.attr("f_back"))
        if (py::str(f.attr("f_code").attr("co_filename")).attr("startswith")("<frozen importlib.").cast<bool>())
            return true;
    return false;
}

}  // namespace

struct StopRequests::State {
    std::function<bool(py::handle)> must_finish;
    py::object on_request;
    bool interrupting = false;
    unsigned seen = 0;  // the arrivals that the handler has seen
};

StopRequests::StopRequests(std::function<bool(py::handle)> must_finish, py::object on_request)
    : state_(std::make_shared<State>(State{std::move(must_finish), std::move(on_request)})) {
    auto state = state_;
    py::object interrupt = make_function(
        "zolvane", "StopRequests.<locals>.interrupt", {arg("signum"), arg("frame")},
        closure([state](Args& a, py::handle arrived) -> py::object {
            if (!arrived.contains(a[0])) arrived.attr("append")(a[0]);
            if (!state->interrupting) return py::none();
            unsigned arrivals = chain.arrivals.load();
            bool fresh = arrivals != state->seen;
            state->seen = arrivals;
            if (!fresh && !chain.deferred.load()) return py::none();  // asked again, but no longer wanted
            if (importing(a[1]) || state->must_finish(a[1])) {
                chain.deferred.store(a[0].cast<int>());
                return py::none();
            }
            chain.deferred.store(0);
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        }, arrived_));
    handlers_ = std::make_unique<StopHandlers>(interrupt);
}

py::object StopRequests::interrupting(const std::function<py::object()>& call) {
    std::vector<int> signals;
    for (py::handle signum : handlers_->signals()) signals.push_back(signum.cast<int>());
    if (signals.empty() || chain.in_use.exchange(true)) return call();
    try {
        open_wake_pipe();
    } catch (...) {
        chain.in_use.store(false);
        throw;
    }
    drain_wake_pipe();
    chain.deferred.store(0);
    state_->seen = chain.arrivals.load();
    chain_handlers(signals);
    std::thread watcher;
    try {
        watcher = std::thread(watch, py::handle(state_->on_request));
    } catch (...) {
        unchain_handlers(signals);
        chain.in_use.store(false);
        throw;
    }
    return try_finally(
        [&]() -> py::object {
            state_->interrupting = true;
            if (py::len(arrived_) > 0) {
                // As if the request had come a moment later: the call is interrupted before its first step.
                PyErr_SetNone(PyExc_KeyboardInterrupt);
                throw py::error_already_set();
            }
            return call();
        },
        [&] {
            state_->interrupting = false;
            chain.deferred.store(0);
            wake(0);
            {
                py::gil_scoped_release others_may_run;
                watcher.join();
            }
            unchain_handlers(signals);
            chain.in_use.store(false);
        });
}

void StopRequests::drop_deferred_interrupt() { chain.deferred.store(0); }

void StopRequests::finish() { handlers_->restore(arrived_); }

void with_stop_requests(std::function<bool(py::handle)> must_finish, py::object on_request,
                        const std::function<void(StopRequests&)>& body) {
    StopRequests requests(std::move(must_finish), std::move(on_request));
    try_finally(
        [&] {
            body(requests);
            return py::none();
        },
        [&] { requests.finish(); });
}

}  // namespace zv
