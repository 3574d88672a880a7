// The usage event a command records with the analytics service named by the settings (none without a key).
#pragma once

#include <functional>

#include "support/pyfunc.hpp"

namespace zv::cli {

// Runs `body` while the event `event` is delivered. The analytics client imports the whole HTTP stack (about
// 0.1 s), so in a fresh process a child interpreter sends the event on another core while the command works; a
// client already loaded, or one a caller put in place of `Posthog`, sends it from this process. Once `body`
// returns or fails with an ordinary error, the delivery gets a bounded time to finish; on Ctrl-C or a termination
// request it gets none. No sender outlives the call.
py::object with_usage_event(py::dict g, const char* event, const std::function<py::object()>& body);

}  // namespace zv::cli
