/*
 * Implements make_scope_guard as a small Python type whose instances own two heap-allocated
 * std::function callbacks, deleted on deallocation. `__enter__` runs the first and gives its value
 * to the with block; `__exit__` runs the second and never suppresses the block's error. A C++
 * exception from either callback becomes the pending Python error before control returns to the
 * interpreter.
 */
#include "support/scope_guard.hpp"

#include <Python.h>

#include "support/pyfunc.hpp"
#include "support/thread_exit.hpp"

namespace zv {
namespace {

// Plain C layout: PyObject_New runs no C++ constructor, so make_scope_guard sets both pointers
// right after allocation.
struct GuardObject {
    PyObject_HEAD
    std::function<py::object()>* enter;
    std::function<void()>* exit;
};

void guard_dealloc(PyObject* self) {
    auto* guard = reinterpret_cast<GuardObject*>(self);
    delete guard->enter;
    delete guard->exit;
    Py_TYPE(self)->tp_free(self);
}

PyObject* guard_enter(PyObject* self, PyObject*) {
    auto* guard = reinterpret_cast<GuardObject*>(self);
    ThreadExitGuard thread_exit;
    try {
        py::object value = (*guard->enter)();
        // A null result from enter becomes None.
        return value ? value.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        set_python_error_from_current_exception();
    }
    return nullptr;
}

PyObject* guard_exit(PyObject* self, PyObject* args) {
    auto* guard = reinterpret_cast<GuardObject*>(self);
    // `__exit__` receives (type, value, traceback); item 1 is the block's exception, or None on a
    // normal exit.
    PyObject* passing = PyTuple_Size(args) >= 2 ? PyTuple_GET_ITEM(args, 1) : Py_None;
    ThreadExitGuard thread_exit;
    try {
        (*guard->exit)();
        // False tells the with statement to let the block's error propagate.
        Py_RETURN_FALSE;
    } catch (py::error_already_set& e) {
        // Chains the block's error as the context of exit's error, skipping the case where they
        // are the same object; PyException_SetContext steals a reference, hence Py_NewRef.
        if (passing != Py_None && passing != e.value().ptr())
            PyException_SetContext(e.value().ptr(), Py_NewRef(passing));
        e.restore();
    } catch (...) {
        set_python_error_from_current_exception();
    }
    return nullptr;
}

PyMethodDef guard_methods[] = {
    {"__enter__", guard_enter, METH_NOARGS, nullptr},
    {"__exit__", guard_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* guard_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "zolvane.scope_guard";
        t.tp_basicsize = sizeof(GuardObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_dealloc = guard_dealloc;
        t.tp_methods = guard_methods;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

}  // namespace

py::object make_scope_guard(std::function<py::object()> enter, std::function<void()> exit) {
    auto* guard = PyObject_New(GuardObject, guard_type());
    if (!guard) throw py::error_already_set();
    guard->enter = new std::function<py::object()>(std::move(enter));
    guard->exit = new std::function<void()>(std::move(exit));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(guard));
}

}  // namespace zv
