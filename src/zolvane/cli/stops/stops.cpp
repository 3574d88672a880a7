// What a request to stop does, for every command and road.
//
// The stops are SIGINT (Ctrl-C), SIGTERM (a supervisor) and SIGHUP (a closed terminal, a dropped session), each
// unless the process started with it ignored (a background job ignores Ctrl-C, `nohup` a hangup) or the caller
// that runs the application has a handler of its own for it. Each arrival is recorded at the C level as it comes
// (support/stop_signals), so a stop is never lost, whatever swallows the exception it raises.
//
// | when the stop comes            | what it does                                                                     |
// |--------------------------------|----------------------------------------------------------------------------------|
// | while a module is imported     | waits for the import while the program's entry loads the application; then only |
// |                                | while a module of C code initializes: one cut then crashes the process           |
// | while processes are started    | waits until they are recorded; they inherit SIGINT blocked                       |
// | while dbt runs in this process | interrupts dbt as Ctrl-C does (KeyboardInterrupt) and cancels its queries; once  |
// |                                | dbt has returned and its threads have settled, raises as below                   |
// | while files are changed uncut  | waits until the change is done (a file written over in place, files moved into   |
// |                                | a folder)                                                                        |
// | while a dbt child runs         | is passed to its process group at once, as SIGINT (each stop once); dbt starts   |
// |                                | with SIGINT at its default; the group is killed with this process however that   |
// |                                | ends, and what dbt leaves in it is killed as dbt ends; once the child is over,   |
// |                                | raises as below                                                                  |
// | at any other moment            | raises KeyboardInterrupt for SIGINT, SystemExit(143) for SIGTERM,                |
// |                                | SystemExit(129) for SIGHUP                                                       |
// | in a callback that can only    | raises there as above; the callback's report of it says nothing, and the stop is |
// | report an exception (a weak    | raised again once the callback is over                                           |
// | reference's, a finalizer)      |                                                                                  |
// | before a command prints its    | raises again if nothing did: a stop that a library swallowed still ends the      |
// | result, and as the command     | command                                                                          |
// | ends                           |                                                                                  |
// | a second time                  | ends the process at once                                                         |
// | 10 s after the first stop,     | ends the process at once                                                         |
// | still running                  |                                                                                  |
// | after the command's status is  | ends the process at once                                                         |
// | decided                        |                                                                                  |
//
// A stopped process always ends with its first stop's status, by _exit once its own cleanup has run (never killed
// by the signal, never finalized while other threads sit in C++ code): 1 for SIGINT, with the framework's
// "Aborted!" notice, 143 for SIGTERM, 129 for SIGHUP. "At once" is done by a thread that needs no interpreter (the
// main thread may sit in code that never looks for signals): the uncut changes are awaited, standard error is kept
// for its notice alone, the generated files of steps still running are removed, the children recorded killed, the
// others that the command started asked to stop (SIGTERM; never a child its caller started before it exec'd this
// program) and the named semaphores released, then _exit.
// dbt's files need no wait: dbt writes each whole (cli/whole_files/whole_artifacts), so one cut short leaves the
// former file. Either way the named semaphores of multiprocessing's resource tracker (cli/stops/resource_tracker)
// are released, which it would otherwise report on standard error; the tracker is kept through a hangup of the
// group.
//
// Ctrl-Z (SIGTSTP) is no stop: it reaches this process's group only, so while a dbt child runs it stops the
// child's group first, then this process, and continues the group once this process is continued.
//
// Where the application runs as the program (stops.hpp's entries) the policy holds for the process's whole life;
// where a caller runs it, for the command. A dbt run or child in a process without the policy (a pool's worker)
// borrows, for its length, the stops that have Python handlers there (SIGTERM, SIGHUP, the pool's SIGUSR1): they
// interrupt dbt alike and are raised again, to those handlers, once dbt is over.
#include "zolvane/cli/stops/stops.hpp"

#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/processes.hpp"
#include "support/pyfunc.hpp"
#include "support/stop_signals.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/dbt_group_leader.hpp"
#include "zolvane/cli/stops/dbt_interruption.hpp"
#include "zolvane/cli/stops/resource_tracker.hpp"
#include "zolvane/cli/stops/stop_leftovers.hpp"

namespace zv::stops {
namespace {

using Clock = std::chrono::steady_clock;

const int kStops[] = {SIGINT, SIGTERM, SIGHUP};
// Borrowed for a moment where the policy does not hold and they have a Python handler (SIGUSR1: how a pool asks
// its worker to stop).
const int kBorrowable[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};
constexpr auto kEndWithin = std::chrono::seconds(10);
constexpr auto kLookAgainAfter = std::chrono::milliseconds(20);
const char* const kAbortNotice = "\nAborted!\n";  // the framework's, on Ctrl-C

int status_of(int signum) { return signum == SIGINT ? 1 : 128 + signum; }

// Where the policy holds: off, for the whole program, for one command, or (program) its status decided.
enum class Mode { off, program, command, ended };

// The main thread's state (the Python handler runs there, with the GIL).
struct Main {
    Mode mode = Mode::off;
    std::vector<std::pair<int, py::object>> taken;  // the stops and the Python handlers they had
    int starting = 0;  // the named moments under way
    int children = 0;
    int dbt_runs = 0;
    int uncut = 0;
    bool application_runs = false;  // the application is loaded and runs a command
    bool delivered = false;         // the stop has been raised
    bool deferred_once = false;     // ... after it waited for a moment
    py::object former_unraisablehook;  // the one the stops were last taken over
};
Main& main_state() {
    static Main* state = new Main;  // never freed: the handler may run as the interpreter ends
    return *state;
}

// What the watching thread reads too.
std::atomic<bool> live{false};
std::atomic<unsigned long> stops_mask{0}, borrowed_mask{0};
std::atomic<int> deferred{0};  // a stop whose delivery waits for a moment to pass
std::atomic<Clock::rep> first_stop_at{0};
std::atomic<int> uncut_changes{0};  // under way, on any thread
std::atomic<int> dbt_runs_now{0};   // dbt runs in this process under way

bool is_main_thread() {
    py::object threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

unsigned arrivals_in(unsigned long mask) {
    unsigned total = 0;
    for (int signum = 1; signum < 64; ++signum)
        if (mask & (1ul << signum)) total += stop_signals::arrivals(signum);
    return total;
}
unsigned all_arrivals() { return arrivals_in(stops_mask.load() | borrowed_mask.load()); }

// The stop that came first, or 0.
int first_stop() {
    int first = 0;
    for (int signum : kStops) {
        unsigned rank = stop_signals::first_rank(signum);
        if ((stops_mask.load() & (1ul << signum)) && rank && (!first || rank < stop_signals::first_rank(first)))
            first = signum;
    }
    return first;
}

[[noreturn]] void raise_stop(int signum) {
    if (signum == SIGINT) PyErr_SetNone(PyExc_KeyboardInterrupt);
    else PyErr_SetObject(PyExc_SystemExit, py::int_(status_of(signum)).ptr());
    throw py::error_already_set();
}

void raise_first_stop() {
    if (int signum = first_stop()) {
        deferred.store(0);
        main_state().delivered = true;
        raise_stop(signum);
    }
}

void write_notice(int fd = 2) { [[maybe_unused]] ssize_t n = write(fd, kAbortNotice, std::strlen(kAbortNotice)); }

// The process's standard error, kept for this thread's notice alone: from now on what other threads write there goes
// nowhere (the main thread, woken as the children it waits for are killed, would add the framework's notice).
int standard_error_kept() {
    int kept = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere >= 0) {
        dup2(nowhere, 2);
        close(nowhere);
    }
    return kept >= 0 ? kept : 2;
}

// The end of the process is taken by one thread, the main thread or the watching thread; one that comes second
// waits for the first to end it: two releases of one semaphore would have the resource tracker report the second.
std::atomic<bool> ending{false};
void take_the_end() {
    if (ending.exchange(true))
        for (;;) pause();
}

// The children this process had as the stops were taken: its caller's (a shell's background job, started before
// it exec'd this program), never this command's to stop.
std::mutex callers_children_lock;
std::vector<ProcessId> callers_children;

void note_callers_children() {
    std::vector<ProcessId> now = children();
    std::lock_guard<std::mutex> held(callers_children_lock);
    callers_children = std::move(now);
}

bool callers_child(const ProcessId& child) {
    std::lock_guard<std::mutex> held(callers_children_lock);
    return std::find(callers_children.begin(), callers_children.end(), child) != callers_children.end();
}

// Ends the process from the watching thread, without the interpreter, which may be held elsewhere.
[[noreturn]] void end_at_once(int signum) {
    take_the_end();
    while (uncut_changes.load()) std::this_thread::sleep_for(kLookAgainAfter);
    int standard_error = standard_error_kept();
    leftovers::clear_up();
    // The other children the command started (a preview worker) are asked to stop now, as their watchdog would ask
    // them once this process is gone: one still starting ends before it opens the named semaphores released below,
    // or reads start data that will never come (either way it would fail with a traceback).
    for (const ProcessId& child : children())
        if (!callers_child(child)) kill(child.pid, SIGTERM);
    cli::release_semaphores_at_once();
    if (signum == SIGINT) write_notice(standard_error);
    _exit(status_of(signum));
}

// Ends the process from the main thread, its own cleanup done: what it printed goes out first.
[[noreturn]] void end_process(int signum, bool notice) {
    py::object sys = py::module_::import("sys");
    for (const char* stream : {"stdout", "stderr"}) {
        try {
            py::object file = sys.attr(stream);
            if (!file.is_none()) file.attr("flush")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    take_the_end();
    try {
        cli::release_semaphores();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (notice) write_notice();
    leftovers::clear_up();
    _exit(status_of(signum));
}

// The watching thread, without the interpreter.
unsigned seen_arrivals = 0;
void on_wake() {
    if (stop_signals::terminal_stop_came()) {
        // Ctrl-Z reaches this process's group only: dbt's stops first, and goes on again with this process.
        leftovers::signal_dbt_children(SIGTSTP);
        stop_signals::stop_process();
        leftovers::signal_dbt_children(SIGCONT);
    }
    unsigned stops = arrivals_in(stops_mask.load()), all = all_arrivals();
    bool fresh = std::exchange(seen_arrivals, all) != all;
    if (live.load() && stops > 0) {
        Clock::rep none = 0;
        first_stop_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        if (stops >= 2 || Clock::now() - Clock::time_point(Clock::duration(first_stop_at.load())) >= kEndWithin)
            end_at_once(first_stop());
    }
    leftovers::pass_to_dbt_children(all);
    if (fresh && dbt_runs_now.load()) cli::cancel_dbt_queries();
    if (int signum = deferred.load()) stop_signals::ask_again(signum);
}
bool ticking() { return deferred.load() || (live.load() && arrivals_in(stops_mask.load()) > 0); }

// Whether a frame from `frame` outwards imports a module, or with `c_code`, initializes a module of C code (an
// extension module, a built-in one): one cut while it initializes (orjson, as it imports what it needs) can end
// the whole process. Once the application runs, a Python module's import is cut as any code is (the import system
// undoes it, and on a busy machine a command's imports last seconds); while it loads, the program's entry has no
// command yet to end by its stop.
bool importing(py::handle frame, bool c_code) {
    for (py::object f = py::reinterpret_borrow<py::object>(frame); !f.is_none(); f = f.attr("f_back")) {
        py::object code = f.attr("f_code");
        if (!py::str(code.attr("co_filename")).attr("startswith")("<frozen importlib.").cast<bool>()) continue;
        py::object name = code.attr("co_qualname");
        if (!c_code || truthy(name.attr("startswith")(py::make_tuple("ExtensionFileLoader.", "BuiltinImporter."))))
            return true;
    }
    return false;
}

bool must_not_be_cut(py::handle frame) {
    Main& m = main_state();
    return m.starting || m.children || m.uncut || importing(frame, m.application_runs);
}

// The Python handler of every stop, on the main thread.
py::object on_stop(Args& a) {
    int signum = a[0].cast<int>();
    if (!stop_signals::recording(signum)) {
        // A library set a handler of its own for a while (mpire around its queues) and put Python's C-level one
        // back: this one came without being recorded (unless it is the watching thread asking again).
        stop_signals::record(signum);
        if (deferred.load() != signum) {
            stop_signals::count(signum);
            stop_signals::wake();
        }
    } else if (!stop_signals::arrivals(signum)) {
        stop_signals::count(signum);  // Python's handler tripped directly (`_thread.interrupt_main`)
    }
    Main& m = main_state();
    if (m.delivered) return py::none();  // a later stop is the watching thread's
    if (must_not_be_cut(a[1])) {
        deferred.store(signum);
        m.deferred_once = true;
        stop_signals::wake();
        return py::none();
    }
    deferred.store(0);
    m.delivered = true;
    if (!m.dbt_runs) raise_stop(first_stop() ? first_stop() : signum);
    if (std::exchange(m.deferred_once, false)) cli::cancel_dbt_queries();  // a query may have begun meanwhile
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}
py::object handler() {
    static py::object* function =
        new py::object(make_function("zolvane.cli.stops", "on_stop", {arg("signum"), arg("frame")}, &on_stop));
    return *function;
}

// Whether `exception` is what the stop `signum` raises (KeyboardInterrupt too for any stop while dbt runs).
bool raised_by_stop(py::handle exception, int signum) {
    if (py::isinstance(exception, py::handle(PyExc_KeyboardInterrupt))) return true;
    return py::isinstance(exception, py::handle(PyExc_SystemExit)) &&
           py::object(exception.attr("code")).equal(py::int_(status_of(signum)));
}

// `sys.unraisablehook` while the stops are taken. Python runs a weak reference's callback (the import system's own,
// as a module's lock is let go) or a finalizer wherever it falls due, and can only report what it raises: the stop
// raised there would print a traceback and end nothing. It is delivered again instead, once the watching thread
// next looks, by then past the callback (one that lands in a callback again comes back here).
py::object on_unraisable(Args& a) {
    Main& m = main_state();
    int signum = first_stop();
    if (signum && m.delivered && raised_by_stop(a[0].attr("exc_value"), signum) && is_main_thread()) {
        m.delivered = false;
        m.deferred_once = true;
        deferred.store(signum);
        return py::none();
    }
    return m.former_unraisablehook(a[0]);
}
py::object unraisable_hook() {
    static py::object* function =
        new py::object(make_function("zolvane.cli.stops", "on_unraisable", {arg("unraisable")}, &on_unraisable));
    return *function;
}

// Sets `signum`'s Python handler and the recording C handler in front of it, the signal blocked on this thread
// meanwhile.
void catch_stop(py::handle signal, int signum, py::handle python_handler) {
    sigset_t one, former;
    sigemptyset(&one);
    sigaddset(&one, signum);
    pthread_sigmask(SIG_BLOCK, &one, &former);
    try_finally([&] { return signal.attr("signal")(signum, python_handler); },
                [&] {
                    stop_signals::record(signum);
                    pthread_sigmask(SIG_SETMASK, &former, nullptr);
                });
}

void take_stops(Mode mode) {
    Main& m = main_state();
    if (m.mode != Mode::off || !is_main_thread()) return;
    py::object signal = py::module_::import("signal");
    stop_signals::watch(&on_wake, &ticking);
    first_stop_at.store(0);
    note_callers_children();
    for (int signum : kStops) {
        py::object former = signal.attr("getsignal")(signum);
        bool ours = former.equal(signal.attr("SIG_DFL")) ||
                    (signum == SIGINT && former.is(signal.attr("default_int_handler")));
        if (!ours) continue;  // ignored since the start, or a caller's own handler
        m.taken.emplace_back(signum, former);
        stops_mask.fetch_or(1ul << signum);
        stop_signals::forget(signum);  // what came before is not this command's
        catch_stop(signal, signum, handler());
    }
    cli::keep_resource_tracker_through_hangups();
    py::object sys = py::module_::import("sys");
    m.former_unraisablehook = sys.attr("unraisablehook");
    sys.attr("unraisablehook") = unraisable_hook();
    m.mode = mode;
    live.store(true);
}

void give_stops_back() {
    Main& m = main_state();
    py::object signal = py::module_::import("signal");
    live.store(false);
    deferred.store(0);
    stops_mask.store(0);
    for (auto& [signum, former] : m.taken) signal.attr("signal")(signum, former);
    m.taken.clear();
    py::object sys = py::module_::import("sys");
    if (py::object(sys.attr("unraisablehook")).is(unraisable_hook()))
        sys.attr("unraisablehook") = m.former_unraisablehook;
    m.mode = Mode::off;
}

// The status is decided and no stop came: one that comes now ends the process at once.
void enter_ending() {
    Main& m = main_state();
    py::object signal = py::module_::import("signal");
    live.store(false);
    for (auto& [signum, former] : m.taken) {
        stop_signals::exit_at_arrival(signum, status_of(signum), signum == SIGINT ? kAbortNotice : nullptr);
        // Ignored as far as Python knows, so that it leaves the handler alone as it finalizes.
        signal.attr("signal")(signum, signal.attr("SIG_IGN"));
        stop_signals::record(signum);
    }
    m.mode = Mode::ended;
}

// A named moment that a stop must not cut (`counter` counts those under way). Where the policy does not hold, the
// stops that have Python handlers of their own are borrowed for it and raised again to them once it is over.
class Moment {
public:
    explicit Moment(int Main::*counter) : counter_(counter) {
        Main& m = main_state();
        ++(m.*counter_);
        stop_signals::watch(&on_wake, &ticking);  // a forked child's own
        py::object signal = py::module_::import("signal");
        for (int signum : kBorrowable) {
            if (stops_mask.load() & (1ul << signum)) continue;
            py::object former = signal.attr("getsignal")(signum);
            if (!PyCallable_Check(former.ptr()) || former.is(handler())) continue;
            borrowed_.emplace_back(signum, former, stop_signals::arrivals(signum));
            borrowed_mask.fetch_or(1ul << signum);
            catch_stop(signal, signum, handler());
        }
        if (!borrowed_.empty() && m.mode == Mode::off) delivered_before_ = std::exchange(m.delivered, false);
    }
    Moment(const Moment&) = delete;
    Moment& operator=(const Moment&) = delete;

    void end() {
        Main& m = main_state();
        --(m.*counter_);
        if (borrowed_.empty()) return;
        if (m.mode == Mode::off) {
            deferred.store(0);
            m.delivered = delivered_before_;
        }
        py::object signal = py::module_::import("signal");
        std::optional<py::error_already_set> failed;
        for (auto& [signum, former, before] : borrowed_) {
            borrowed_mask.fetch_and(~(1ul << signum));
            try {
                signal.attr("signal")(signum, former);
            } catch (py::error_already_set& e) {
                if (!failed) failed = std::move(e);
            }
        }
        if (failed) throw std::move(*failed);
        for (auto& [signum, former, before] : borrowed_)
            if (stop_signals::arrivals(signum) != before) signal.attr("raise_signal")(signum);
    }

private:
    int Main::*counter_;
    std::vector<std::tuple<int, py::object, unsigned>> borrowed_;  // signal, its handler, its arrivals before
    bool delivered_before_ = false;
};

// A dbt run or child: a stop that came before it is raised at once, one that came meanwhile once it is over.
py::object dbt_moment(int Main::*counter, const std::function<py::object()>& body) {
    if (live.load()) raise_first_stop();
    Moment moment(counter);
    py::object result = try_finally(body, [&] { moment.end(); });
    if (live.load()) raise_first_stop();
    return result;
}

std::string fs_path(py::handle path) { return py::bytes(py::module_::import("os").attr("fsencode")(path)); }

}  // namespace

void enter_program() { take_stops(Mode::program); }

void run_program(py::handle app) {
    main_state().application_runs = true;
    try {
        app();
    } catch (py::error_already_set& e) {
        if (int signum = first_stop()) {
            // The framework has said "Aborted!" when the interrupt reached it.
            py::object abort = py::module_::import("click").attr("exceptions").attr("Abort");
            bool said = e.matches(PyExc_SystemExit) && py::isinstance(py::getattr(e.value(), "__context__"), abort);
            end_process(signum, signum == SIGINT && !said);
        }
        if (main_state().mode == Mode::program) enter_ending();
        throw;
    }
    if (int signum = first_stop()) end_process(signum, signum == SIGINT);
    if (main_state().mode == Mode::program) enter_ending();
}

void enter_command() {
    if (main_state().mode != Mode::off || !is_main_thread()) return;
    py::object context = import_from("click", "get_current_context")(py::arg("silent") = true);
    if (context.is_none()) return;  // no end of the command to give the stops back at
    take_stops(Mode::command);
    main_state().application_runs = true;
    context.attr("call_on_close")(make_function("zolvane.cli.stops", "end_command", {}, [](Args&) -> py::object {
        if (int signum = first_stop()) end_process(signum, signum == SIGINT);
        give_stops_back();
        return py::none();
    }));
}

void raise_if_stopped() {
    if (live.load() && is_main_thread()) raise_first_stop();
}

bool stop_came() { return live.load() && arrivals_in(stops_mask.load()) > 0; }

void during_dbt_run(const std::function<void()>& body) {
    if (!is_main_thread()) return body();
    dbt_moment(&Main::dbt_runs, [&] {
        ++dbt_runs_now;
        return try_finally(
            [&] {
                body();
                return py::none();
            },
            [&] {
                --dbt_runs_now;
                deferred.store(0);
                cli::wait_for_cancels();
            });
    });
}

py::object invoke_dbt(const std::function<py::object()>& invoke) {
    unsigned before_run = all_arrivals();
    py::set before(py::module_::import("threading").attr("enumerate")());
    return try_finally(invoke, [&] {
        if (all_arrivals() == before_run) return;
        Clock::rep at = first_stop_at.load();
        cli::wait_for_dbt_threads(before, (at ? Clock::time_point(Clock::duration(at)) : Clock::now()) + kEndWithin);
    });
}

py::object with_dbt_child(py::handle argv, const std::function<py::object(py::list)>& start,
                          const std::function<py::object(py::handle)>& wait) {
    py::object os = py::module_::import("os");
    py::list command;
    py::object executable = argv[py::int_(0)];
    // dbt starts as the program of dbt_group_leader.py, the leader of dbt's process group: it has the group killed
    // when this process ends, keeps the stops passed to the group for dbt, starts dbt with a plain child's signal
    // dispositions, kills what dbt leaves in the group and ends as dbt ended. Without an executable to become, the
    // start fails as it would have.
    if (truthy(os.attr("path").attr("isabs")(executable)) && truthy(os.attr("access")(executable, os.attr("X_OK")))) {
        command.append(py::module_::import("sys").attr("executable"));
        for (const char* option : {"-I", "-S", "-c", kDbtGroupLeader}) command.append(option);
        command.append(py::str(os.attr("getpid")()));
    }
    for (py::handle part : argv) command.append(part);
    if (!is_main_thread()) return wait(start(command));
    return dbt_moment(&Main::children, [&] {
        unsigned before = all_arrivals();
        py::object child;
        starting_processes([&] {
            child = start(command);
            leftovers::add_child(child.attr("pid").cast<pid_t>(), true, before);
        });
        stop_signals::wake();  // passes on a stop that came before the child was there
        bool terminal_stops = stop_signals::take_terminal_stops();
        return try_finally([&] { return wait(child); },
                           [&] {
                               leftovers::remove_child(child.attr("pid").cast<pid_t>());
                               if (terminal_stops) stop_signals::leave_terminal_stops();
                           });
    });
}

py::object uncut(const std::function<py::object()>& body) {
    std::optional<Moment> moment;
    if (is_main_thread()) moment.emplace(&Main::uncut);
    ++uncut_changes;
    return try_finally(body, [&] {
        --uncut_changes;
        if (!moment) return;
        moment->end();
        if (int signum = deferred.load()) stop_signals::ask_again(signum);
    });
}

struct ProcessStart::Held {
    Moment moment{&Main::starting};
    sigset_t former_mask;
};

ProcessStart::ProcessStart() : held_(nullptr) {
    if (!is_main_thread()) return;
    held_ = new Held;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, &held_->former_mask);
}

ProcessStart::~ProcessStart() {
    if (!held_) return;
    try {
        finish();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending a process start");
    }
}

void ProcessStart::finish() {
    if (!held_) return;
    std::unique_ptr<Held> held(std::exchange(held_, nullptr));
    pthread_sigmask(SIG_SETMASK, &held->former_mask, nullptr);  // a SIGINT that waited is recorded now
    held->moment.end();
    if (int signum = deferred.load()) stop_signals::ask_again(signum);
}

void starting_processes(const std::function<void()>& body) {
    ProcessStart start;
    try_finally(
        [&] {
            body();
            return py::none();
        },
        [&] { start.finish(); });
}

ChildProcess::ChildProcess(py::handle popen) : pid_(popen.attr("pid").cast<int>()) {
    leftovers::add_child(pid_, false, 0);
}

ChildProcess::~ChildProcess() { leftovers::remove_child(pid_); }

GeneratedFile::GeneratedFile(py::handle path) : path_(fs_path(path)) { leftovers::add_file(path_); }

GeneratedFile::~GeneratedFile() { leftovers::remove_file(path_); }

}  // namespace zv::stops
