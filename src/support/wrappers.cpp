/*
 * Builds decorators out of C++ bodies: make_decorator returns a one-argument decorator that, on
 * each call, passes the function to make_wrapper. make_wrapper's star-args wrapper then takes the
 * function's identity through functools.update_wrapper, and call_with forwards a wrapper's args
 * tuple and kwargs dict to the wrapped callable.
 */
#include "support/wrappers.hpp"

#include <Python.h>

namespace zv {

py::object make_wrapper(py::dict g, const std::string& qualname, py::object wrapped, Body body) {
    py::object wrapper = make_function(py::str(g["__name__"]), qualname, {star_args(), star_kwargs()}, std::move(body));
    py::module_::import("functools").attr("update_wrapper")(wrapper, wrapped);
    return wrapper;
}

py::object make_decorator(py::dict g, const std::string& factory, std::function<Body(py::object func)> wrapper_body) {
    std::string decorator = factory + ".<locals>.decorator";
    return make_function(py::str(g["__name__"]), decorator, {arg("func")}, [g, decorator, wrapper_body](Args& d) {
        return make_wrapper(g, decorator + ".<locals>.wrapper", d[0], wrapper_body(d[0]));
    });
}

py::object call_with(py::handle func, const Args& a) {
    PyObject* result = PyObject_Call(func.ptr(), a[0].ptr(), a[1].ptr());
    // A null result means Python has an exception set; error_already_set carries that exception
    // into C++.
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace zv
