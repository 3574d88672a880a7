// Code that must not be cut in two by Ctrl-C or a termination request: a child process started but not yet
// recorded would be left behind, unreaped.
#pragma once

#include <functional>

namespace zv {

// Whether this is the interpreter's main thread, the one thread on which Python runs signal handlers and lets
// them be set.
bool on_main_thread();

// Runs `body` with the Python handlers of SIGINT and SIGTERM held back: a signal that arrives meanwhile is
// raised again once `body` is over, with the handlers back in place. Python runs handlers on the main thread
// only, so on another thread `body` just runs; a signal without a Python handler is left alone.
void with_signals_held(const std::function<void()>& body);

}  // namespace zv
