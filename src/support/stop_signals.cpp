/*
 * Records each arrival of a signal in atomic counters that live as long as the process, using a C
 * handler placed in front of Python's own, and ranks signals by the order of their first arrivals.
 * Each arrival also wakes a detached watching thread through a non-blocking pipe, and that thread
 * runs the callback given to `watch` without the interpreter. SIGTSTP can be diverted the same
 * way: its handler only sets a flag and wakes the thread, and `stop_process` later performs the
 * stop. `wake` does nothing until `watch` has run in the current process, because it compares
 * `watcher_of` with `getpid`.
 */
#include "support/stop_signals.hpp"

#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

namespace zv::stop_signals {
namespace {

// Everything the handler reads lives as long as the process: a handler on any thread never reaches freed memory.
std::atomic<unsigned> arrived[NSIG];
// `ranked[s]` holds the 1-based order of `s`'s first arrival, or 0 when it has not come; `ranks`
// counts the ranks handed out so far.
std::atomic<unsigned> ranked[NSIG];
std::atomic<unsigned> ranks{0};
// `set` is stored after `status` and `notice` in `exit_at_arrival`, so a handler that reads it as
// true also finds the other two filled in.
struct Exit {
    std::atomic<bool> set{false};
    int status = 0;
    const char* notice = nullptr;
};
Exit exits[NSIG];

// A forked child inherits this value, and it no longer matches its own pid, so the child starts a
// pipe and a thread of its own.
std::atomic<pid_t> watcher_of{0};  // the process whose watching thread reads `wake_fds`
int wake_fds[2] = {-1, -1};
// `watch` sets both callbacks before it starts `watch_loop`, which calls them unchecked.
void (*wake_callback)() = nullptr;
bool (*ticking_callback)() = nullptr;

constexpr int kTickMilliseconds = 20;

std::atomic<bool> terminal_stops_taken{false}, terminal_stop_asked{false};

// Uses only `strlen` and `write`, so it can run inside a handler. It loops because a write may
// take fewer bytes than asked, retries on EINTR, and gives up on any other error or on a write of
// zero bytes.
void write_all(int fd, const char* text) {
    for (size_t left = std::strlen(text); left > 0;) {
        ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Example: SIGINT, SIGTERM, then SIGINT again gives SIGINT rank 1 with 2 arrivals, and SIGTERM
// rank 2. The compare-exchange from 0 keeps the first rank if two threads note the same signal at
// once.
void note(int signum) {
    arrived[signum].fetch_add(1);
    unsigned none = 0;
    if (ranked[signum].load() == 0) ranked[signum].compare_exchange_strong(none, ranks.fetch_add(1) + 1);
}

// errno is saved because `write` and `PyErr_SetInterruptEx` may change it under the interrupted
// code.
extern "C" void on_signal(int signum) {
    int saved_errno = errno;
    note(signum);
    // An exit set for this signal ends the process here, before any wake-up or Python handler.
    if (exits[signum].set.load()) {
        if (exits[signum].notice) write_all(2, exits[signum].notice);
        _exit(exits[signum].status);
    }
    wake();
    PyErr_SetInterruptEx(signum);  // async-signal-safe: trips the Python handler as Python's own C handler does
    errno = saved_errno;
}

extern "C" void on_terminal_stop(int) {
    int saved_errno = errno;
    terminal_stop_asked.store(true);
    wake();
    errno = saved_errno;
}

// SA_RESTART here, unlike the flags `record` keeps, so a Ctrl-Z does not make blocking calls on
// other threads fail with EINTR.
void set_terminal_stop_handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
}

// Every signal is blocked on this thread, so handlers run on other threads. The whole pipe is
// drained, so several wake-ups merge into one callback call. `poll` waits indefinitely unless
// ticking asks for one every 20 ms.
void watch_loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char drained[64];
    for (;;) {
        pollfd woken{wake_fds[0], POLLIN, 0};
        if (poll(&woken, 1, ticking_callback() ? kTickMilliseconds : -1) < 0 && errno != EINTR) return;
        while (read(wake_fds[0], drained, sizeof drained) > 0) {
        }
        wake_callback();
    }
}

}  // namespace

// The current action is copied so its mask and flags stay as they were. SA_SIGINFO is cleared
// because `on_signal` is installed as a one-argument `sa_handler`.
void record(int signum) {
    struct sigaction current;
    sigaction(signum, nullptr, &current);
    struct sigaction ours = current;  // Python's flags: no SA_RESTART, so a blocking call returns to look
    ours.sa_flags &= ~SA_SIGINFO;
    ours.sa_handler = on_signal;
    sigaction(signum, &ours, nullptr);
}

// `sa_handler` is meaningful only when SA_SIGINFO is clear, so both are checked.
bool recording(int signum) {
    struct sigaction current;
    sigaction(signum, nullptr, &current);
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == on_signal;
}

unsigned arrivals(int signum) { return arrived[signum].load(); }
unsigned first_rank(int signum) { return ranked[signum].load(); }
void count(int signum) { note(signum); }

// `ranks` is not reset, so a later arrival gets a fresh rank: after ranks 1 and 2 were handed out,
// it gets 3.
void forget(int signum) {
    ranked[signum].store(0);
    arrived[signum].store(0);
}

void exit_at_arrival(int signum, int status, const char* notice) {
    exits[signum].status = status;
    exits[signum].notice = notice;
    exits[signum].set.store(true);
}

// The callbacks are kept from the first call only. A later call in the same process returns at
// once.
void watch(void (*on_wake)(), bool (*ticking)()) {
    if (!wake_callback) {
        wake_callback = on_wake;
        ticking_callback = ticking;
    }
    pid_t self = getpid();
    if (watcher_of.load() == self) return;
    // A forked child shares its parent's pipe: it gets a pipe and a thread of its own.
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    wake_fds[0] = fds[0];
    wake_fds[1] = fds[1];
    std::thread(watch_loop).detach();
    // Stored only after the new pipe and thread exist, so `wake` writes to this process's pipe
    // only from then on.
    watcher_of.store(self);
}

void wake() {
    if (watcher_of.load() != getpid()) return;
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(wake_fds[1], &byte, 1);  // a full pipe already holds a wake-up
}

// Calls no `note`, so `arrivals` and `first_rank` stay unchanged.
void ask_again(int signum) { PyErr_SetInterruptEx(signum); }

// A handler that someone else installed for SIGTSTP is left in place, and false is returned.
bool take_terminal_stops() {
    struct sigaction current;
    sigaction(SIGTSTP, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return false;
    terminal_stops_taken.store(true);
    set_terminal_stop_handler(on_terminal_stop);
    return true;
}

void leave_terminal_stops() {
    terminal_stops_taken.store(false);
    set_terminal_stop_handler(SIG_DFL);
}

// `exchange` clears the flag, so each Ctrl-Z is reported once.
bool terminal_stop_came() { return terminal_stop_asked.exchange(false); }

// The default action is put back first, so `raise` really stops the process. SIGTSTP is unblocked
// only on this thread, because `watch_loop` blocked every signal there, and it is blocked again
// afterwards. The diverting handler comes back only if stops are still taken.
void stop_process() {
    set_terminal_stop_handler(SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);  // taken by this thread before raise returns: the process stops here
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (terminal_stops_taken.load()) set_terminal_stop_handler(on_terminal_stop);
}

}  // namespace zv::stop_signals
