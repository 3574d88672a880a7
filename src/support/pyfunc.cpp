/*
 * Implements a C++ function type that behaves like a def function. make_function turns a parameter
 * list and a Body into a Spec owned by a FunctionObject, whose vectorcall slot binds arguments by
 * Python's rules and then runs the body with the bound arguments and any kept objects. The object
 * carries a __dict__ with the usual dunder attributes, an inspect.Signature built lazily, method
 * binding through tp_descr_get, and pickling by qualified name. def and ClassBuilder place such
 * functions into module globals or a class namespace. The helpers at the end turn C++ exceptions
 * into pending Python errors.
 */
#include "support/pyfunc.hpp"

#include "support/thread_exit.hpp"

#include <Python.h>
#include <cxxabi.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace zv {

// Takes a body apart: what it runs, and the objects it keeps (which the function object then owns).
class BodyAccess {
public:
    using Run = Body::Run;
    // make_function moves both the callable and the kept objects out of the body through these
    // accessors.
    static Run& run(Body& body) { return body.run_; }
    static py::object& kept(Body& body) { return body.kept_; }
};

namespace {

// One Spec per function object, built once by make_function and read by every call; names matches
// params index for index.
struct Spec {
    std::vector<Param> params;
    std::vector<py::object> names;  // interned parameter names, for keyword matching
    BodyAccess::Run run;
    bool keeps = false;  // the body reads objects kept by the function object
    py::object return_annotation;
    std::string qualname;
    // One past the index of the last positional parameter: (a, b, *args, c) gives 2.
    Py_ssize_t positional_count = 0;  // parameters that can be given by position
    // The indexes of *args and **kwargs in params, or -1 when the function has none.
    int var_positional = -1;
    int var_keyword = -1;
};

// The Python object layout: the header, then fields whose offsets the type records for __dict__,
// weak references and the vectorcall pointer.
struct FunctionObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* signature;  // built on first use
    PyObject* kept;       // the tuple of objects the body keeps, or null
    vectorcallfunc vectorcall;
    // Owned by the object and deleted in function_dealloc.
    Spec* spec;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// A qualname of 'Graph.build' gives 'Graph.build()', the prefix used in the argument errors below.
std::string display_name(const Spec& spec) { return spec.qualname + "()"; }

[[noreturn]] void type_error(const std::string& message) { raise(py::handle(PyExc_TypeError), message); }

std::string plural(Py_ssize_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names join with ' and ' ('a' and 'b'); three or more join with commas and a final ',
        // and ' ('a', 'b', and 'c').
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds call arguments to parameters with the rules (and the messages) of a Python function.
Args bind(const Spec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Slots that neither a position nor a keyword fills are taken from defaults at the end; any
    // slot still unset is reported as missing.
    const size_t count = spec.params.size();
    Args bound(count);
    Py_ssize_t positional_taken = std::min(nargs, spec.positional_count);
    for (Py_ssize_t i = 0; i < positional_taken; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    // Surplus positional arguments go to *args. Without *args the message counts the required
    // ones: f(a, b=1) given 3 arguments gets 'takes from 1 to 2 positional arguments but 3 were
    // given'.
    if (nargs > spec.positional_count) {
        if (spec.var_positional < 0) {
            Py_ssize_t required = 0;
            for (Py_ssize_t i = 0; i < spec.positional_count; ++i)
                if (!spec.params[i].default_value) ++required;
            std::string takes = required == spec.positional_count
                                    ? std::to_string(spec.positional_count)
                                    : "from " + std::to_string(required) + " to " + std::to_string(spec.positional_count);
            // The singular form is used only when exactly one positional parameter exists and it
            // is required, as in 'takes 1 positional argument'.
            bool single = spec.positional_count == 1 && required == spec.positional_count;
            type_error(display_name(spec) + " takes " + takes + " positional argument" + (single ? "" : "s") +
                       " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        py::tuple extra(nargs - spec.positional_count);
        for (Py_ssize_t i = spec.positional_count; i < nargs; ++i)
            extra[i - spec.positional_count] = py::reinterpret_borrow<py::object>(args[i]);
        bound[spec.var_positional] = std::move(extra);
    } else if (spec.var_positional >= 0) {
        // With no surplus, *args still gets an empty tuple, so its slot never counts as missing.
        bound[spec.var_positional] = py::tuple();
    }
    py::dict extra_kwargs;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            int found = -1;
            for (size_t i = 0; i < count; ++i) {
                const Param& p = spec.params[i];
                // Positional-only and variadic parameters cannot be named by keyword; such a name
                // falls through to **kwargs or to the unexpected-keyword error.
                if (p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword || p.kind == Kind::PositionalOnly) continue;
                // Pointer equality catches the usual case of interned keyword names; the string
                // comparison covers the rest.
                if (spec.names[i].ptr() == key || PyUnicode_Compare(spec.names[i].ptr(), key) == 0) {
                    found = static_cast<int>(i);
                    break;
                }
            }
            if (found < 0) {
                if (spec.var_keyword < 0) {
                    // Formatted by Python: the name may hold any text (a NUL, a lone surrogate).
                    PyObject* message = PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'",
                                                             display_name(spec).c_str(), key);
                    if (!message) throw py::error_already_set();
                    raise(py::handle(PyExc_TypeError), py::reinterpret_steal<py::object>(message));
                }
                extra_kwargs[key] = py::reinterpret_borrow<py::object>(value);
                continue;
            }
            // A keyword that names a parameter already filled by position is an error, as in
            // Python.
            if (bound[found])
                type_error(display_name(spec) + " got multiple values for argument '" + spec.params[found].name + "'");
            bound[found] = py::reinterpret_borrow<py::object>(value);
        }
    }
    // **kwargs is bound even when it is empty, so it too never counts as missing.
    if (spec.var_keyword >= 0) bound[spec.var_keyword] = std::move(extra_kwargs);
    std::vector<std::string> missing_positional, missing_keyword;
    // Missing positional parameters are reported before keyword-only ones, and each list keeps
    // declaration order.
    for (size_t i = 0; i < count; ++i) {
        if (bound[i]) continue;
        const Param& p = spec.params[i];
        if (p.default_value) {
            bound[i] = p.default_value;
        } else if (p.kind == Kind::KeywordOnly) {
            missing_keyword.push_back(p.name);
        } else {
            missing_positional.push_back(p.name);
        }
    }
    if (!missing_positional.empty())
        type_error(display_name(spec) + " missing " + plural(missing_positional.size(), "required positional argument") +
                   ": " + quoted_list(missing_positional));
    if (!missing_keyword.empty())
        type_error(display_name(spec) + " missing " + plural(missing_keyword.size(), "required keyword-only argument") +
                   ": " + quoted_list(missing_keyword));
    return bound;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    ThreadExitGuard thread_exit;
    try {
        const Spec& spec = *fn->spec;
        // A binding error raises a Python exception, which the catch below hands to the
        // interpreter as a null return.
        Args bound = bind(spec, args, PyVectorcall_NARGS(nargsf), kwnames);
        // The kept objects stay alive for the whole call, whatever the body does to the function.
        py::object kept = py::reinterpret_borrow<py::object>(fn->kept);
        // keeps records that the body was built with kept objects; once function_clear has dropped
        // the tuple, a call raises ReferenceError instead of running with nothing.
        if (spec.keeps && !kept)
            raise(py::handle(PyExc_ReferenceError), display_name(spec) + " was cleared by the garbage collector");
        // The body receives the kept tuple's items as a C array, or null when it keeps nothing.
        py::object result = spec.run(bound, kept ? PySequence_Fast_ITEMS(kept.ptr()) : nullptr);
        // A body that returns a null object yields None.
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
    }
    return nullptr;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Read from the class (obj null or None), the function returns itself; read from an instance,
    // it returns a bound method, as a def function does.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Reports the dict, the cached signature and the kept tuple to the cycle collector.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->signature);
    Py_VISIT(fn->kept);
    return 0;
}

// The collector also calls this to break cycles; that leaves kept null, which later calls report
// as ReferenceError.
int function_clear(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->signature);
    Py_CLEAR(fn->kept);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    // Untracked first, so the collector never sees a half-freed object during the clearing below.
    PyObject_GC_UnTrack(self);
    if (fn->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // Function objects live as long as their modules; their spec is shared with nothing else.
    delete fn->spec;
    Py_TYPE(self)->tp_free(self);
}

PyObject* build_signature(const Spec& spec) {
    py::object inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    // Indexed by Kind's numeric value, so this order must match that enumeration's.
    static const char* kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                       "VAR_KEYWORD"};
    py::list params;
    for (const Param& p : spec.params) {
        params.append(parameter(p.name, parameter.attr(kind_names[static_cast<int>(p.kind)]),
                                py::arg("default") = p.default_value ? p.default_value : empty,
                                py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    py::object ret = spec.return_annotation ? spec.return_annotation : inspect.attr("Signature").attr("empty");
    return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
}

// Like a plain function, a wrapper that records `__wrapped__` has no signature of its own: inspect then
// follows `__wrapped__` to the innermost function.
PyObject* function_get_signature(PyObject* self, void*) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    if (fn->dict && PyDict_GetItemString(fn->dict, "__wrapped__")) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    // Built once and cached; a failure leaves the cache unset, so the next read tries again.
    if (!fn->signature) {
        ThreadExitGuard thread_exit;
        try {
            fn->signature = build_signature(*fn->spec);
        } catch (...) {
            set_python_error_from_current_exception();
            return nullptr;
        }
    }
    return Py_NewRef(fn->signature);
}

int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* fn = reinterpret_cast<FunctionObject*>(self);
    // Assigning replaces the cache; deleting passes a null value, which clears the cache so the
    // next read rebuilds it.
    Py_XSETREF(fn->signature, Py_XNewRef(value));
    return 0;
}

// Returning a string makes pickle look the object up under that name in __module__, so the
// function must stay reachable there.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: the module attribute named by the qualified name.
    return PyObject_GetAttrString(self, "__qualname__");
}

PyObject* function_repr(PyObject* self) {
    // Like a def function, the repr follows `__qualname__`, which functools.wraps may have replaced.
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (!qualname) return nullptr;
    // %S uses str() of the qualified name and %p the address, giving for example '<function
    // Graph.build at 0x7f...>'.
    PyObject* text = PyUnicode_FromFormat("<function %S at %p>", qualname, self);
    Py_DECREF(qualname);
    return text;
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The static initializer readies the type on the first call; if PyType_Ready fails it throws, and
// the next call tries again.
PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "zolvane.function";
        t.tp_basicsize = sizeof(FunctionObject);
        // METHOD_DESCRIPTOR lets the interpreter call the function as a method without creating a
        // bound method object, consistent with the binding in tp_descr_get.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_dealloc = function_dealloc;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        // Ordinary calls go through the same vectorcall slot.
        t.tp_call = PyVectorcall_Call;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_descr_get = function_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
        t.tp_getset = function_getset;
        t.tp_methods = function_methods;
        t.tp_repr = function_repr;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

// 'Graph.build' gives 'build', which becomes __name__.
std::string last_part(const std::string& qualname) {
    auto dot = qualname.rfind('.');
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

}  // namespace

// Shorthands that fill Param in field order: name, default, annotation, kind.
Param arg(const char* name) { return Param{name, {}, {}, Kind::PositionalOrKeyword}; }
Param arg(const char* name, py::object default_value) {
    return Param{name, std::move(default_value), {}, Kind::PositionalOrKeyword};
}
Param arg_ann(const char* name, py::object annotation) {
    return Param{name, {}, std::move(annotation), Kind::PositionalOrKeyword};
}
Param arg_ann(const char* name, py::object annotation, py::object default_value) {
    return Param{name, std::move(default_value), std::move(annotation), Kind::PositionalOrKeyword};
}
Param kwonly(const char* name, py::object default_value) {
    return Param{name, std::move(default_value), {}, Kind::KeywordOnly};
}
Param star_args(const char* name) { return Param{name, {}, {}, Kind::VarPositional}; }
Param star_kwargs(const char* name) { return Param{name, {}, {}, Kind::VarKeyword}; }

py::object make_function(const std::string& module, const std::string& qualname, std::vector<Param> params, Body body,
                         FunctionOptions options) {
    // The spec stays in a unique_ptr until the object exists, so an early throw frees it.
    auto spec = std::make_unique<Spec>();
    spec->qualname = qualname;
    spec->run = std::move(BodyAccess::run(body));
    py::object kept = std::move(BodyAccess::kept(body));
    // A body that kept objects is flagged, so a later clear of fn->kept can be told apart from a
    // body that never kept anything.
    spec->keeps = static_cast<bool>(kept);
    spec->return_annotation = options.return_annotation;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        // Interned so that keyword names, usually interned by the interpreter as well, match by
        // pointer in bind.
        spec->names.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(p.name.c_str())));
        // (self, x, *rest, flag, **kw), with flag keyword-only, gives positional_count 2,
        // var_positional 2 and var_keyword 4.
        if (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword) spec->positional_count = i + 1;
        if (p.kind == Kind::VarPositional) spec->var_positional = static_cast<int>(i);
        if (p.kind == Kind::VarKeyword) spec->var_keyword = static_cast<int>(i);
    }
    spec->params = std::move(params);

    PyTypeObject* type = function_type();
    auto* fn = PyObject_GC_New(FunctionObject, type);
    if (!fn) throw py::error_already_set();
    fn->dict = PyDict_New();
    fn->weakreflist = nullptr;
    fn->signature = nullptr;
    fn->kept = kept.release().ptr();
    fn->vectorcall = function_vectorcall;
    fn->spec = spec.release();
    // Tracked only once every pointer field is set, so traversal never reads an unset field.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
    // From here the object owns the spec and the kept tuple; an exception below frees them through
    // dealloc.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fn));

    py::dict d = py::reinterpret_borrow<py::dict>(fn->dict);
    d["__module__"] = module;
    d["__name__"] = last_part(qualname);
    d["__qualname__"] = qualname;
    d["__doc__"] = options.doc ? py::object(py::str(options.doc)) : py::object(py::none());
    py::dict annotations;
    for (const Param& p : fn->spec->params)
        if (p.annotation) annotations[p.name.c_str()] = p.annotation;
    if (options.return_annotation) annotations["return"] = options.return_annotation;
    d["__annotations__"] = annotations;
    py::dict defaults_kw;
    py::list defaults_pos;
    // Positional defaults go to __defaults__ in parameter order and keyword-only defaults go by
    // name to __kwdefaults__; each is None when empty, as for a def function.
    for (const Param& p : fn->spec->params) {
        if (!p.default_value) continue;
        if (p.kind == Kind::KeywordOnly) defaults_kw[p.name.c_str()] = p.default_value;
        else defaults_pos.append(p.default_value);
    }
    d["__defaults__"] = defaults_pos.empty() ? py::object(py::none()) : py::object(py::tuple(defaults_pos));
    d["__kwdefaults__"] = defaults_kw.empty() ? py::object(py::none()) : py::object(defaults_kw);
    return result;
}

py::object def(py::dict g, const char* name, std::vector<Param> params, Body body, FunctionOptions options) {
    // The module's __name__ becomes __module__ and the bare name serves as the qualified name,
    // since the function lives at module level.
    py::object fn = make_function(py::str(g["__name__"]), name, std::move(params), std::move(body), options);
    g[name] = fn;
    return fn;
}

// Collects the class body in ns_, setting __module__ and __qualname__ first, as a class statement
// does.
ClassBuilder::ClassBuilder(py::dict g, const char* name) : g_(g), module_(py::str(g["__name__"])), name_(name) {
    ns_["__module__"] = module_;
    ns_["__qualname__"] = name_;
}

py::object ClassBuilder::method(const char* name, std::vector<Param> params, Body body, FunctionOptions options) {
    // Qualified as Class.method so that repr and pickling find the function through the class.
    py::object fn = make_function(module_, name_ + "." + name, std::move(params), std::move(body), options);
    ns_[name] = fn;
    return fn;
}

py::object ClassBuilder::staticmethod(const char* name, std::vector<Param> params, Body body, FunctionOptions options) {
    py::object fn = make_function(module_, name_ + "." + name, std::move(params), std::move(body), options);
    ns_[name] = py::module_::import("builtins").attr("staticmethod")(fn);
    // Returns the plain function, not the staticmethod wrapper stored in the namespace;
    // classmethod and property below do the same.
    return fn;
}

py::object ClassBuilder::classmethod(const char* name, std::vector<Param> params, Body body, FunctionOptions options) {
    py::object fn = make_function(module_, name_ + "." + name, std::move(params), std::move(body), options);
    ns_[name] = py::module_::import("builtins").attr("classmethod")(fn);
    return fn;
}

py::object ClassBuilder::property(const char* name, Body getter) {
    py::object fn = make_function(module_, name_ + "." + name, {arg("self")}, std::move(getter));
    ns_[name] = py::module_::import("builtins").attr("property")(fn);
    return fn;
}

void ClassBuilder::set(const char* name, py::handle value) { ns_[name] = value; }

// Without an explicit metaclass, the type of the first base is used, so bases (str, Enum) give
// Enum's metaclass; with no bases the metaclass is type, and only the first base is consulted.
py::object ClassBuilder::finish(py::tuple bases, py::object metaclass) {
    py::object meta = metaclass ? metaclass : py::object(py::module_::import("builtins").attr("type"));
    if (!metaclass && bases.size() > 0) meta = py::type::of(bases[0]);
    py::object cls = meta(name_, bases, ns_);
    // The class is bound into the module globals under its name, like a class statement.
    g_[name_.c_str()] = cls;
    return cls;
}

void raise(py::handle type, const std::string& message) {
    // The whole text, NUL characters included.
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (!text) throw py::error_already_set();
    raise(type, py::reinterpret_steal<py::object>(text));
}

// Sets the Python error and throws error_already_set, which a caller such as function_vectorcall
// turns back into the pending error.
void raise(py::handle type, py::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

py::object import_from(const char* module, const char* name) { return py::module_::import(module).attr(name); }

// Looks a name up as a module body does: the globals first, then the module's __getattr__, and
// otherwise a NameError with Python's own text.
py::object global(py::dict g, const char* name) {
    if (PyObject* value = PyDict_GetItemString(g.ptr(), name)) return py::reinterpret_borrow<py::object>(value);
    // A module may bind some globals on first use (support/lazy_imports.hpp); its errors are the import's.
    if (PyObject* found = PyDict_GetItemString(g.ptr(), "__getattr__"))
        return py::reinterpret_borrow<py::object>(found)(name);
    raise(py::handle(PyExc_NameError), std::string("name '") + name + "' is not defined");
}

// Must be called inside a catch block: the bare throw rethrows the exception in flight, and each
// kind is mapped to the closest Python error.
void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // A thread ended at interpreter exit: it no longer holds the GIL, so no Python object is touched.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        // Any other C++ exception becomes a RuntimeError with what() as its message.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

bool truthy(py::handle value) {
    // PyObject_IsTrue gives -1 when __bool__ or __len__ raises, which becomes a C++ exception
    // here.
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace zv
