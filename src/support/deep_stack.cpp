#include "support/deep_stack.hpp"

#include <Python.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#include "support/thread_exit.hpp"

// The counters raised below are the thread state's fields of CPython 3.12; later releases changed them.
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "deep_stack raises the recursion counters of CPython 3.12's thread state"
#endif

namespace zv {
namespace {

// How many times a main thread's 8 MiB the deep stack is: the recursion limits are raised by as much.
constexpr int kScale = static_cast<int>(kDeepStackBytes / (std::size_t{8} << 20));
// Below the stack: work that still overflowed it faults here rather than writing over other memory.
constexpr std::size_t kGuardBytes = std::size_t{64} << 10;
// Between the guard and the stack: the buffer of the guard against the thread's end, below every frame. A whole
// number of pages, whatever their size, so that the stack's pages can be told and given back by address.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;
static_assert(ThreadExitGuardOnOwnStack::kBufferBytes <= kBufferBytes);
constexpr std::size_t kMappedBytes = kGuardBytes + kBufferBytes + kDeepStackBytes;
// The top of the stack, which ordinary work stays within: kept between calls; what deep work touched below it is
// given back.
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// This thread's deep stack, reserved on first use and released with the thread.
class Stack {
public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() {
        if (mapping_) munmap(mapping_, kMappedBytes);
    }

    char* bottom() {
        if (!mapping_) reserve();
        return mapping_ + kGuardBytes + kBufferBytes;
    }

    void* exit_guard_buffer() { return bottom() - kBufferBytes; }

    // Gives back the pages below the kept top when the last work reached them (the stack grows down through the
    // page just below the kept top first).
    void trim() {
        long page = sysconf(_SC_PAGESIZE);
        char* probe = bottom() + kDeepStackBytes - kKeptBytes - page;
        unsigned char resident = 0;
        if (mincore(probe, static_cast<std::size_t>(page), &resident) == 0 && (resident & 1))
            madvise(bottom(), kDeepStackBytes - kKeptBytes, MADV_DONTNEED);
    }

    bool in_use = false;

private:
    void reserve() {
        void* mapping = mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) throw std::bad_alloc();
        if (mprotect(mapping, kGuardBytes, PROT_NONE) != 0) {
            munmap(mapping, kMappedBytes);
            fail("mprotect");
        }
        mapping_ = static_cast<char*>(mapping);
    }

    char* mapping_ = nullptr;
};

thread_local Stack stack;

// The interpreter's recursion limits of this thread, raised while it lives: the C-level count by the calls that the
// deep stack holds beyond a main thread's (CPython sizes that count for 8 MiB), the Python-level one alike from its
// default of 1,000 frames, since deep work nests Python frames as deeply (they take no C stack of their own).
class RaisedLimits {
public:
    static constexpr int kExtraCalls = (kScale - 1) * C_RECURSION_LIMIT;
    static constexpr int kExtraFrames = (kScale - 1) * 1000;

    RaisedLimits() : state_(PyThreadState_Get()) {
        state_->c_recursion_remaining += kExtraCalls;
        state_->py_recursion_limit += kExtraFrames;
        state_->py_recursion_remaining += kExtraFrames;
    }
    RaisedLimits(const RaisedLimits&) = delete;
    RaisedLimits& operator=(const RaisedLimits&) = delete;
    ~RaisedLimits() {
        state_->c_recursion_remaining -= kExtraCalls;
        // The limit as `sys.setrecursionlimit` last set it, which may have changed meanwhile, at the same depth.
        int depth = state_->py_recursion_limit - state_->py_recursion_remaining;
        state_->py_recursion_limit = Py_GetRecursionLimit();
        state_->py_recursion_remaining = state_->py_recursion_limit - depth;
    }

private:
    PyThreadState* state_;
};

struct Call {
    const std::function<void()>* work;
    std::exception_ptr failure;
    ucontext_t caller, callee;
};

thread_local Call* current = nullptr;

// The first function on the deep stack; returning from it resumes the caller.
void start() {
    Call* call = current;
    try {
        ThreadExitGuardOnOwnStack parked(stack.exit_guard_buffer());
        RaisedLimits raised;
        (*call->work)();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is ending: its unwinding must go on
    } catch (...) {
        call->failure = std::current_exception();
    }
}

}  // namespace

void run_on_deep_stack(const std::function<void()>& work) {
    if (stack.in_use) {
        work();
        return;
    }
    Call call{&work, nullptr, {}, {}};
    if (getcontext(&call.callee) != 0) fail("getcontext");
    call.callee.uc_stack.ss_sp = stack.bottom();
    call.callee.uc_stack.ss_size = kDeepStackBytes;
    call.callee.uc_link = &call.caller;
    makecontext(&call.callee, start, 0);
    current = &call;
    stack.in_use = true;
    int switched = swapcontext(&call.caller, &call.callee);
    stack.in_use = false;
    current = nullptr;
    if (switched != 0) fail("swapcontext");
    stack.trim();
    if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace zv
