#include "zolvane/cloud/downloads/request_deadline.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "support/wrappers.hpp"  // call_with

namespace zv::cloud {
namespace {

// urllib3 refuses a timeout of 0: a connection begun at the deadline still gets a moment.
constexpr double kLeastConnectSeconds = 0.001;

// The sockets of the connections opened under one deadline, and whether it has passed. The lock is never held
// while Python runs: shutting a socket happens outside it.
class Watch : public std::enable_shared_from_this<Watch> {
public:
    explicit Watch(double deadline) : deadline_(deadline) {}

    double deadline() const { return deadline_; }

    // Watches the socket of a connection just opened. One opened once the deadline has passed is shut at once:
    // the timer may have come between the connection and this call.
    void add(const py::object& sock) {
        bool passed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            passed = passed_;
            if (!passed) sockets_.push_back(sock);
        }
        if (passed) shut(sock);
    }

    // The deadline has come: every watched socket is shut.
    void pass() {
        std::vector<py::object> open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            passed_ = true;
            open.swap(sockets_);
        }
        for (const py::object& sock : open) shut(sock);
    }

    // The requests ended: their sockets are no longer kept.
    void forget() {
        std::vector<py::object> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(sockets_);
    }

private:
    static void shut(const py::object& sock) {
        try {
            sock.attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // closed meanwhile: nothing waits on it
        }
    }

    const double deadline_;
    std::mutex mutex_;
    bool passed_ = false;
    std::vector<py::object> sockets_;
};

// The deadline of the requests this thread sends, while one runs (deadlines nest: the innermost counts).
thread_local Watch* active = nullptr;

// The subclass of the connection class `base` whose connections `watch` watches once they are open; `made` keeps
// the subclasses of one session, so that a pool handed out again keeps its class.
py::object watched_class(const std::shared_ptr<Watch>& watch, py::dict made, py::object base) {
    if (made.contains(base)) return made[base];
    py::dict ns;
    ns["__module__"] = "zolvane.cloud.api";
    ns["connect"] = make_function("zolvane.cloud.api", "watch_connections.<locals>.connect", {arg("self")},
                                  closure(
                                      [watch](Args& a, py::handle base) -> py::object {
                                          base.attr("connect")(a[0]);
                                          watch->add(a[0].attr("sock"));
                                          return py::none();
                                      },
                                      base));
    py::object name = py::str("Watched") + py::str(base.attr("__name__"));
    py::object watched = builtin("type")(name, py::make_tuple(base), ns);
    made[base] = watched;
    made[watched] = watched;
    return watched;
}

}  // namespace

double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

py::object with_request_deadline(double deadline, const std::function<py::object()>& body) {
    auto watch = std::make_shared<Watch>(deadline);
    py::object threading = py::module_::import("threading");
    double most = threading.attr("TIMEOUT_MAX").cast<double>();
    double left = std::clamp(deadline - monotonic(), 0.0, most);
    // The timer runs on a thread of its own, so its function must be one of ours: one that parks that thread if
    // the interpreter ends while it shuts a socket, instead of unwinding our frames without the GIL.
    py::object pass = make_function("zolvane.cloud.api", "with_request_deadline.<locals>.pass", {}, [watch](Args&) {
        watch->pass();
        return py::none();
    });
    py::object timer = threading.attr("Timer")(left, pass);
    timer.attr("daemon") = true;
    Watch* outer = active;
    active = watch.get();
    timer.attr("start")();
    return try_finally(body, [&] {
        active = outer;
        // A deadline that came as the requests ended may still be shutting their sockets: the run goes on (or
        // the process ends) only once it is done.
        timer.attr("cancel")();
        timer.attr("join")();
        watch->forget();
    });
}

py::tuple request_timeout(double connect_seconds, double read_seconds) {
    if (active) connect_seconds = std::clamp(active->deadline() - monotonic(), kLeastConnectSeconds, connect_seconds);
    return py::make_tuple(connect_seconds, read_seconds);
}

void watch_connections(py::handle session) {
    if (!active) return;
    std::shared_ptr<Watch> watch = active->shared_from_this();
    py::dict made;
    // Every pool a request draws its connection from passes through the adapter's choice of pool, proxied or not.
    for (py::handle adapter : session.attr("adapters").attr("values")()) {
        py::object choose = adapter.attr("get_connection_with_tls_context");
        adapter.attr("get_connection_with_tls_context") = make_function(
            "zolvane.cloud.api", "watch_connections.<locals>.get_connection_with_tls_context",
            {star_args(), star_kwargs()},
            closure(
                [watch](Args& a, py::handle choose, py::handle made) -> py::object {
                    py::object pool = call_with(choose, a);
                    pool.attr("ConnectionCls") = watched_class(watch, py::reinterpret_borrow<py::dict>(made),
                                                               pool.attr("ConnectionCls"));
                    return pool;
                },
                choose, made));
    }
}

}  // namespace zv::cloud
