#include "zolvane/cli/commands/usage_event.hpp"

#include <cxxabi.h>

#include <memory>

#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv::cli {
namespace {

// The event must never hold a command up: one request, bounded in time, and a bounded wait for it.
constexpr double kTimeoutSeconds = 3.0;
// How long the client's idle thread waits for events before it looks again; the client waits for that thread
// when its process ends, so this bounds the wait.
constexpr double kIdleSeconds = 0.02;

// The child's program: the key, the client's options and the event arrive on its standard input, so that no
// secret shows on a command line.
const char* const kSender = R"(import json, sys
from posthog import Posthog
api_key, options, distinct_id, event = json.load(sys.stdin)
client = Posthog(api_key, **options)
client.capture(distinct_id, event)
client.flush()
)";

struct Delivery {
    py::object thread = py::none();  // the in-process client's delivery
    py::object sender = py::none();  // the child interpreter that sends the event
    std::shared_ptr<stops::ChildProcess> recorded;  // the sender, killed if the command has to end at once
};

// The client sends a batch of one at once, on its own thread.
py::dict client_options(py::handle host) {
    py::dict options;
    options["host"] = host;
    options["timeout"] = kTimeoutSeconds;
    options["max_retries"] = 0;
    options["flush_at"] = 1;
    options["flush_interval"] = kIdleSeconds;
    return options;
}

void stop_sender(py::handle sender) {
    if (sender.attr("poll")().is_none()) sender.attr("kill")();
    sender.attr("wait")();
}

void start_sender(py::dict g, py::handle api_key, py::handle options, py::handle distinct_id, const char* event,
                  Delivery& delivery) {
    py::object subprocess = py::module_::import("subprocess");
    py::list argv;
    argv.append(py::module_::import("sys").attr("executable"));
    argv.append("-c");
    argv.append(kSender);
    py::bytes input(py::str(global(g, "json").attr("dumps")(py::make_tuple(api_key, options, distinct_id, event)))
                        .attr("encode")("ascii"));
    py::object sender;
    stops::starting_processes([&] {
        sender = subprocess.attr("Popen")(argv, py::arg("stdin") = subprocess.attr("PIPE"),
                                          py::arg("stdout") = subprocess.attr("DEVNULL"));
        delivery.recorded = std::make_shared<stops::ChildProcess>(sender);
    });
    // A few hundred bytes: the pipe takes them without waiting for the child.
    on_error(
        [&] {
            sender.attr("stdin").attr("write")(input);
            sender.attr("stdin").attr("close")();
        },
        [&] { stop_sender(sender); });
    delivery.sender = sender;
}

Delivery send(py::dict g, const char* event) {
    py::object environ = global(g, "os").attr("environ");
    py::object distinct_id = py::str("cli_license:") + environ.attr("get")("ZOLVANE_KEY", "NA");
    py::object api_key = environ.attr("get")("ZOLVANE_ANALYTICS_API_KEY");
    Delivery delivery;
    if (!truthy(api_key)) return delivery;
    py::dict options = client_options(environ.attr("get")("ZOLVANE_ANALYTICS_HOST"));
    if (!g.contains("Posthog")) {
        start_sender(g, api_key, options, distinct_id, event, delivery);
        return delivery;
    }
    py::object client = global(g, "Posthog")(api_key, **options);
    client.attr("capture")(distinct_id, event);
    // The client's own flush waits without a limit, so it runs on a daemon thread that the command waits for
    // with one.
    delivery.thread = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = client.attr("flush"), py::arg("daemon") = true);
    delivery.thread.attr("start")();
    return delivery;
}

// Waits for the delivery (at most its timeout) when `patient`; then a sender still running is killed and reaped.
void finish(const Delivery& delivery, bool patient) {
    if (!delivery.thread.is_none() && patient) delivery.thread.attr("join")(kTimeoutSeconds);
    py::object sender = delivery.sender;
    if (sender.is_none()) return;
    if (patient) {
        py::object timed_out = py::module_::import("subprocess").attr("TimeoutExpired");
        on_error(
            [&] {
                try {
                    sender.attr("wait")(py::arg("timeout") = kTimeoutSeconds);
                } catch (py::error_already_set& e) {
                    if (!e.matches(timed_out)) throw;
                }
            },
            [&] { stop_sender(sender); });
    }
    stop_sender(sender);
}

}  // namespace

py::object with_usage_event(py::dict g, const char* event, const std::function<py::object()>& body) {
    Delivery delivery = send(g, event);
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        // Ctrl-C and a termination request end the command at once.
        finish(delivery, e.matches(PyExc_Exception));
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        finish(delivery, true);
        throw;
    }
    finish(delivery, true);
    return result;
}

}  // namespace zv::cli
