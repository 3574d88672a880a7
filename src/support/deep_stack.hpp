// Work that recurses once or more per level of its input's nesting on the C stack, such as sqlglot's compiled
// parser, optimizer and generator on a deeply nested query. CPython 3.12 bounds such recursion by a fixed count
// (1,500 calls through the C API, sized for a main thread's 8 MiB), which `sys.setrecursionlimit` does not raise,
// and some of sqlglot's recursion (a subquery in FROM) is not counted at all and is bounded by the stack alone.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zv {

// The stack that deep work gets: 32 times a main thread's, reserved but only taken as it is used.
inline constexpr std::size_t kDeepStackBytes = std::size_t{256} << 20;

// Runs `work` on this thread, on a stack of kDeepStackBytes, with the interpreter's recursion limits raised in the
// measure of that stack (as many C-level calls per MiB as CPython allows on a main thread); the limits are back
// when it returns. What `work` throws is thrown here. A call made from work already on that stack runs as it
// stands. Ctrl-C and other signals reach the work as they would on the thread's own stack.
void run_on_deep_stack(const std::function<void()>& work);

template <class Work>
auto on_deep_stack(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        run_on_deep_stack(work);
    } else {
        std::optional<Result> result;
        run_on_deep_stack([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

}  // namespace zv
