// Python-visible functions and classes written in C++.
//
// A function made here behaves, to any Python caller, like a `def` function of the module that defines it:
// `inspect.signature` shows its parameters, defaults and annotations; it binds as a method when stored in a
// class; it has a writable `__dict__` (so `functools.wraps` works both ways); it pickles by reference
// (module + qualified name); and its arguments are bound to parameters with Python's own rules and messages.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zv {
namespace py = pybind11;

enum class Kind { PositionalOnly = 0, PositionalOrKeyword = 1, VarPositional = 2, KeywordOnly = 3, VarKeyword = 4 };

// One parameter. A null `default_value` handle means "required"; a null `annotation` means "not annotated".
struct Param {
    std::string name;
    py::object default_value;
    py::object annotation;
    Kind kind = Kind::PositionalOrKeyword;
};

// Builders for the common parameter forms.
Param arg(const char* name);                                          // required
Param arg(const char* name, py::object default_value);                // with default
Param arg_ann(const char* name, py::object annotation);               // required, annotated
Param arg_ann(const char* name, py::object annotation, py::object default_value);
Param kwonly(const char* name, py::object default_value = {});        // after *args or a bare *
Param star_args(const char* name = "args");                           // *args  -> a tuple
Param star_kwargs(const char* name = "kwargs");                       // **kwargs -> a dict

// The values bound to the parameters, in declaration order (*args as a tuple, **kwargs as a dict).
using Args = std::vector<py::object>;

// What a function runs when called: any callable taking `Args&` and returning a Python object. A body that keeps
// Python objects from one call to the next (the function a wrapper wraps, a decorator factory's argument) gets
// them through `closure` instead of capturing them: the function object then holds them where the garbage
// collector sees them (its traverse visits them, its clear drops them), so a cycle through the body is collected
// as one through a Python closure would be. Capturing `g`, the module globals, needs none of this: a module
// lives until the interpreter ends, which clears its dict.
class Body {
public:
    Body() = default;
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, Body> &&
                                            std::is_invocable_r_v<py::object, F&, Args&>,
                                        int> = 0>
    Body(F body)
        : run_([body = std::move(body)](Args& a, PyObject* const*) mutable -> py::object { return body(a); }) {}

    py::object operator()(Args& a) const { return run_(a, kept_ ? PySequence_Fast_ITEMS(kept_.ptr()) : nullptr); }
    explicit operator bool() const { return static_cast<bool>(run_); }

private:
    using Run = std::function<py::object(Args&, PyObject* const* kept)>;
    Body(Run run, py::tuple kept) : run_(std::move(run)), kept_(std::move(kept)) {}

    template <class F, class... Kept>
    friend Body closure(F body, const Kept&... kept);
    friend class BodyAccess;

    Run run_;
    py::object kept_;  // a tuple, or null when the body keeps nothing
};

// A body that keeps `kept` (Python objects) and receives them after its arguments:
// `closure([g](Args& a, py::handle func) { ... }, func)`.
template <class F, class... Kept>
Body closure(F body, const Kept&... kept) {
    auto run = [body = std::move(body)]<size_t... I>(std::index_sequence<I...>) {
        return [body](Args& a, PyObject* const* objects) mutable -> py::object {
            return body(a, py::reinterpret_borrow<py::object>(objects[I])...);
        };
    }(std::index_sequence_for<Kept...>{});
    return Body(std::move(run), py::make_tuple(py::handle(kept)...));
}

struct FunctionOptions {
    const char* doc = nullptr;          // __doc__ (None when absent, like a def without docstring)
    py::object return_annotation;       // null: no "return" annotation
};

// Makes a function object. `module` is the defining module's name, `qualname` its qualified name
// ("DBTProject.dbt_parse" for a method).
py::object make_function(const std::string& module, const std::string& qualname, std::vector<Param> params, Body body,
                         FunctionOptions options = {});

// Makes a function of the module whose globals are `g` and binds it there under its name.
py::object def(py::dict g, const char* name, std::vector<Param> params, Body body, FunctionOptions options = {});

// Builds a class the way a `class` statement does: `type(name, bases, namespace)` with `__module__` and
// `__qualname__` set; methods are added with `method`. `finish` creates it and binds it in the module globals.
class ClassBuilder {
public:
    ClassBuilder(py::dict g, const char* name);
    py::object method(const char* name, std::vector<Param> params, Body body, FunctionOptions options = {});
    py::object staticmethod(const char* name, std::vector<Param> params, Body body, FunctionOptions options = {});
    py::object classmethod(const char* name, std::vector<Param> params, Body body, FunctionOptions options = {});
    py::object property(const char* name, Body getter);  // getter receives {self}
    void set(const char* name, py::handle value);         // class attribute
    py::object finish(py::tuple bases = py::tuple(), py::object metaclass = {});
    const std::string& module_name() const { return module_; }

private:
    py::dict g_;
    std::string module_;
    std::string name_;
    py::dict ns_;
};

// Raises a Python exception of the given type with a message (for use inside a Body).
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, py::handle message);

// Imports `module` and returns its attribute `name` ("from module import name").
py::object import_from(const char* module, const char* name);

// Looks a collaborator up at call time through the module, so tests can patch it:
// `call_global(g, "polyparse")(...)` is `g["polyparse"](...)` read now. A global the module binds on first use
// (support/lazy_imports.hpp) is loaded here.
py::object global(py::dict g, const char* name);

// At a boundary where C++ returns to the C API: sets the pending Python error from the C++ exception being
// handled (call it inside a `catch (...)` block). A Python error is restored as it is, pybind11's builtin
// exceptions become their Python types, anything else a RuntimeError. The unwinding that ends a thread at
// interpreter exit (`abi::__forced_unwind`) is rethrown untouched: that thread no longer holds the GIL.
void set_python_error_from_current_exception();

// Python's truth test (`bool(value)`); errors propagate.
bool truthy(py::handle value);

}  // namespace zv
