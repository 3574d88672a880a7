// How a command ends when it is asked to stop (SIGTERM), so that what it started does not outlive it.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// Exit status of a command stopped by SIGTERM: 128 + the signal's number, as a shell reports a process the
// signal ended.
constexpr int kTerminatedStatus = 128 + 15;

// For the command now running (on the main thread, when SIGTERM still has its default action): SIGTERM raises
// SystemExit(143) instead of ending the process at once, so every `finally` runs as it does on Ctrl-C: worker
// pools are terminated, generated files are removed. A dbt run in this process is first interrupted as Ctrl-C
// interrupts it; a dbt child is passed an interrupt and waited for. Further SIGTERMs are ignored while that
// cleanup runs. The former action is restored when the command's context closes.
void stop_cleanly_on_sigterm();

}  // namespace zv::cli
