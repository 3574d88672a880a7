// The C level of the requests to stop. A handler in front of Python's own records each arrival as it comes, on any
// thread, whether or not the interpreter ever runs a Python handler for it (its main thread may sit in C code that
// never looks, and a library may swallow the exception a handler raises), and wakes a thread of this process that
// acts without the interpreter. What a stop does is cli/stops/stops.cpp's to say; this only records and wakes.
#pragma once

namespace zv::stop_signals {

// Puts the recording handler in front of `signum`'s Python handler, which is still tripped as Python's own C
// handler trips it (so it runs on the main thread when the interpreter next looks). `signal.signal` puts Python's
// own C handler back: call this after each.
void record(int signum);

// Whether the recording handler is in front of `signum` (a library's `signal.signal` may have put Python's own back).
bool recording(int signum);

// How many times `signum` has arrived since the process started, and the rank of its first arrival among the
// first arrivals of every recorded signal (1 for the first one recorded; 0 when it never came).
unsigned arrivals(int signum);
unsigned first_rank(int signum);

// Counts `signum`'s arrivals anew from now on, as if it had never come.
void forget(int signum);

// Counts an arrival that came without the handler above (Python's handler tripped directly, as
// `_thread.interrupt_main` does).
void count(int signum);

// From now on an arrival of `signum` ends the process from the handler itself: `notice` (or nothing when null) on
// standard error, then _exit(`status`). For the end of a process, when its interpreter may already be gone.
void exit_at_arrival(int signum, int status, const char* notice);

// The watching thread of this process (a forked child starts its own): `on_wake` runs on it, without the
// interpreter and with every signal blocked, after each arrival and, while `ticking` returns true, every 20 ms.
// Set once; later calls only make sure the thread runs.
void watch(void (*on_wake)(), bool (*ticking)());

// Wakes the watching thread now.
void wake();

// Has Python run `signum`'s handler again, as if the signal had come anew (no arrival is counted).
void ask_again(int signum);

// Ctrl-Z (SIGTSTP at its default) wakes the watching thread instead of stopping the process at once, so that what
// must stop with the process can be stopped first: `terminal_stop_came` then returns true, once. Taken only where
// SIGTSTP is at its default (returns whether it was); `leave_terminal_stops` puts the default back.
bool take_terminal_stops();
void leave_terminal_stops();
bool terminal_stop_came();

// Stops the process as SIGTSTP at its default does; returns once the process is continued (at once where the
// system does not stop it: a process group that no shell controls). On the watching thread.
void stop_process();

}  // namespace zv::stop_signals
