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

// Calls `func(*args, **kwargs)` with the tuple and dict of a wrapper's arguments.
py::object call_with(py::handle func, const Args& a);

}  // namespace zv
