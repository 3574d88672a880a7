#include "zolvane/cli/whole_files/waits.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "support/processes.hpp"
#include "support/secrets.hpp"
#include "support/with_block.hpp"

namespace zv::cli {
namespace {

// How long a wait goes unsaid.
constexpr auto kSayAfter = std::chrono::seconds(1);
// How much of the other process's command line a notice shows.
constexpr size_t kCommandShown = 300;

// The control characters of a text (C0, DEL, C1, the line and paragraph separators) as escapes (`\x1b`, `\n`):
// another process's command line reaches the terminal as text, never as what a control sequence makes of it.
py::dict control_escapes() {
    static py::dict* escapes = [] {
        auto* made = new py::dict();  // never freed: the table of the process
        py::object chr = py::module_::import("builtins").attr("chr");
        auto add = [&](int first, int last) {
            for (int code = first; code <= last; ++code)
                (*made)[py::int_(code)] = chr(code).attr("encode")("unicode_escape").attr("decode")("ascii");
        };
        add(0x00, 0x1f);
        add(0x7f, 0x9f);
        add(0x2028, 0x2029);
        return made;
    }();
    return *escapes;
}

// Whether the process `pid` is stopped (Ctrl-Z, SIGSTOP): it goes on only once continued.
bool stopped(pid_t pid) {
    std::optional<ProcessStat> stat = process_stat(pid);
    return stat && (stat->state == 'T' || stat->state == 't');
}

// Where notices go instead of `sys.stderr` (set by `notices_to`; the object lives in its caller's frame).
thread_local PyObject* notices_stream = nullptr;

void say(py::handle line) {
    py::object stream = notices_stream_now();
    if (stream.is_none()) return;
    try {
        stream.attr("write")(py::str(line) + py::str("\n"));
        stream.attr("flush")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // a notice that cannot be written changes nothing of the command
    }
}

}  // namespace

void wait_for_process(const std::function<bool()>& over, const std::function<py::str()>& notice, double every) {
    auto started = std::chrono::steady_clock::now();
    bool said = false;
    while (!over()) {
        if (!said && std::chrono::steady_clock::now() - started >= kSayAfter) {
            said = true;
            say(notice());
        }
        // Python's sleep: a stop's handler runs, and raises, in it.
        py::module_::import("time").attr("sleep")(every);
    }
}

py::str process_named(pid_t pid) {
    if (pid <= 0) return py::str("another process");
    py::object os = py::module_::import("os");
    py::list arguments;
    for (const std::string& argument : command_line(pid)) arguments.append(os.attr("fsdecode")(py::bytes(argument)));
    py::str shown = py::module_::import("shlex").attr("join")(redacted_argv(arguments));
    shown = shown.attr("translate")(control_escapes());
    if (py::len(shown) > kCommandShown) shown = py::str(shown[py::slice(0, kCommandShown, 1)]) + py::str("...");
    if (py::len(shown) == 0) return py::str("process {}").format(pid);
    return py::str("process {} ({})").format(pid, shown);
}

py::str waiting_notice(pid_t pid, py::handle doing) {
    py::str state(pid > 0 && stopped(pid) ? " and is stopped (it goes on once it is continued: fg, or SIGCONT)" : "");
    return py::str("Waiting for {}, which {}{}; this command goes on by itself once it is done.")
        .format(process_named(pid), doing, state);
}

py::object notices_stream_now() {
    return notices_stream ? py::reinterpret_borrow<py::object>(notices_stream)
                          : py::object(py::module_::import("sys").attr("stderr"));
}

py::object notices_to(py::handle stream, const std::function<py::object()>& body) {
    PyObject* former = std::exchange(notices_stream, stream.ptr());
    return try_finally(body, [&] { notices_stream = former; });
}

}  // namespace zv::cli
