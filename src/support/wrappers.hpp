// Decorator wrappers written in C++ that take over the identity of the function they wrap, as
// `functools.wraps` does: name, qualified name, module, documentation, annotations, `__dict__` and
// `__wrapped__`, so `inspect.signature` and chains of wrappers lead back to the innermost function.
#pragma once

#include "support/pyfunc.hpp"

#include <functional>

namespace zv {

// Makes a `wrapper(*args, **kwargs)` of the module whose globals are `g`; `body` gets {args, kwargs}.
// `qualname` is the wrapper's own qualified name ("factory.<locals>.decorator.<locals>.wrapper"), which the
// wrapped function's identity then replaces.
py::object make_wrapper(py::dict g, const std::string& qualname, py::object wrapped, Body body);

// The decorator a decorator factory returns: `factory.<locals>.decorator(func)` gives a `make_wrapper` over
// `func` whose body is `wrapper_body(func)`.
py::object make_decorator(py::dict g, const std::string& factory, std::function<Body(py::object func)> wrapper_body);

template <class>
using object_for = py::object;

// The same, with every Python object kept where the garbage collector sees it: the decorator keeps `kept` (the
// factory's arguments), each wrapper keeps `func` and `kept` and runs `body(args, func, kept...)`.
template <class F, class... Kept,
          std::enable_if_t<std::is_invocable_r_v<py::object, F&, Args&, py::object, object_for<Kept>...>, int> = 0>
py::object make_decorator(py::dict g, const std::string& factory, F body, const Kept&... kept) {
    std::string decorator = factory + ".<locals>.decorator";
    Body decorate = closure(
        [g, decorator, body](Args& d, auto... kept) -> py::object {
            return make_wrapper(g, decorator + ".<locals>.wrapper", d[0], closure(body, d[0], kept...));
        },
        kept...);
    return make_function(py::str(g["__name__"]), decorator, {arg("func")}, std::move(decorate));
}

// Calls `func(*args, **kwargs)` with the tuple and dict of a wrapper's arguments.
py::object call_with(py::handle func, const Args& a);

}  // namespace zv
