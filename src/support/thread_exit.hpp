// Threads that the interpreter ends at exit.
//
// Once finalization has begun, CPython 3.12 ends a daemon thread that asks for the GIL again with `pthread_exit`,
// which on glibc unwinds the thread's stack like an exception (`abi::__forced_unwind`). The C++ frames on that
// stack would run their destructors on the way: reference-count decrements, deallocations, `finally` restores,
// all without the GIL and without a thread state while the main thread finalizes, which crashes the process.
// While a thread runs C++ code called from Python, a handler is therefore registered that runs when that thread
// starts to end, before any frame unwinds, and parks it for good instead: no C++ frame of ours unwinds, nothing
// Python is touched, and the process exits as it would with a pure Python thread (CPython itself parks every
// daemon thread so from 3.14 on).
#pragma once

#include <cstddef>

namespace zv {

// Held at every boundary where Python calls into C++ (function calls, scope guards); nests freely.
class ThreadExitGuard {
public:
    ThreadExitGuard();
    ~ThreadExitGuard();
    ThreadExitGuard(const ThreadExitGuard&) = delete;
    ThreadExitGuard& operator=(const ThreadExitGuard&) = delete;
};

// Held by work that runs on a stack of its own (support/deep_stack.hpp), with `buffer` below every frame of that
// stack. glibc runs a handler once the frames it unwinds lie above the handler's buffer, counting addresses from
// the top of the thread's own stack; a stack elsewhere may lie on either side of a buffer on the heap, so the
// guard above might only be reached after the frames of that stack had unwound. This one is reached first.
class ThreadExitGuardOnOwnStack {
public:
    static constexpr std::size_t kBufferBytes = 64;  // room for glibc's cleanup buffer, kept by the caller

    explicit ThreadExitGuardOnOwnStack(void* buffer);
    ~ThreadExitGuardOnOwnStack();
    ThreadExitGuardOnOwnStack(const ThreadExitGuardOnOwnStack&) = delete;
    ThreadExitGuardOnOwnStack& operator=(const ThreadExitGuardOnOwnStack&) = delete;

private:
    void* buffer_;
};

}  // namespace zv
