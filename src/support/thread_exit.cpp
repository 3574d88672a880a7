#include "support/thread_exit.hpp"

#include <Python.h>

#if defined(__GLIBC__)
#include <pthread.h>
#include <unistd.h>

#include <memory>

// glibc's cleanup handlers of the first kind, which `pthread_exit` runs from its unwinder's stop function as it
// steps past the frame holding them, before that frame's own cleanups. They are still exported, no longer
// declared. A buffer outside the thread's stack counts as left at the very first step, so its handler runs
// before any frame has unwound.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer* buffer, void (*routine)(void*), void* arg);
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer* buffer, int execute);
#endif

namespace zv {

#if defined(__GLIBC__)
namespace {

thread_local int depth = 0;
// On the heap, never on the thread's stack (see above); one per thread, as the handler list is per thread.
thread_local std::unique_ptr<_pthread_cleanup_buffer> buffer;

void park_if_finalizing(void*) {
    if (!_Py_IsFinalizing()) return;  // some other cancellation: unwind as usual
    for (;;) pause();
}

}  // namespace

ThreadExitGuard::ThreadExitGuard() {
    if (depth++ > 0) return;
    if (!buffer) buffer = std::make_unique<_pthread_cleanup_buffer>();
    _pthread_cleanup_push(buffer.get(), park_if_finalizing, nullptr);
}

ThreadExitGuard::~ThreadExitGuard() {
    if (--depth == 0) _pthread_cleanup_pop(buffer.get(), 0);
}

static_assert(sizeof(_pthread_cleanup_buffer) <= ThreadExitGuardOnOwnStack::kBufferBytes);

ThreadExitGuardOnOwnStack::ThreadExitGuardOnOwnStack(void* buffer) : buffer_(buffer) {
    _pthread_cleanup_push(static_cast<_pthread_cleanup_buffer*>(buffer_), park_if_finalizing, nullptr);
}

ThreadExitGuardOnOwnStack::~ThreadExitGuardOnOwnStack() {
    _pthread_cleanup_pop(static_cast<_pthread_cleanup_buffer*>(buffer_), 0);
}
#else
// Elsewhere ending a thread does not unwind its C++ frames.
ThreadExitGuard::ThreadExitGuard() {}
ThreadExitGuard::~ThreadExitGuard() {}
ThreadExitGuardOnOwnStack::ThreadExitGuardOnOwnStack(void* buffer) : buffer_(buffer) {}
ThreadExitGuardOnOwnStack::~ThreadExitGuardOnOwnStack() {}
#endif

}  // namespace zv
