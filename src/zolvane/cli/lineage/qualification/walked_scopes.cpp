/*
 * Holds, in thread-local storage, strong references to one tree and the root scope the diagnostics
 * built for it. Remembering replaces any held pair and keeps a new one only while a Preparing
 * lives on this thread. Taking yields the root only for the identical tree object, and releases
 * both either way.
 */
#include "zolvane/cli/lineage/qualification/walked_scopes.hpp"

#include <Python.h>

namespace zv::lineage {

namespace {

// Raw references, as a thread's storage may outlive the interpreter.
struct WalkedScopes {
    PyObject* tree = nullptr;
    PyObject* root = nullptr;
};
thread_local WalkedScopes walked_scopes;
thread_local int preparing = 0;  // models being prepared on this thread

}  // namespace

Preparing::Preparing() { ++preparing; }
Preparing::~Preparing() { --preparing; }

void forget_walked_scopes() {
    // Cleared before the decrefs, because releasing an object can run Python code that reaches
    // this storage again.
    WalkedScopes held = walked_scopes;
    walked_scopes = {};
    Py_XDECREF(held.tree);
    Py_XDECREF(held.root);
}

void remember_walked_scopes(py::handle tree, py::handle scopes) {
    forget_walked_scopes();
    if (!preparing || !PyList_Check(scopes.ptr()) || PyList_GET_SIZE(scopes.ptr()) == 0) return;
    PyObject* root = PyList_GET_ITEM(scopes.ptr(), PyList_GET_SIZE(scopes.ptr()) - 1);
    Py_INCREF(tree.ptr());
    Py_INCREF(root);
    walked_scopes = {tree.ptr(), root};
}

py::object take_walked_scopes(py::handle tree) {
    py::object root;
    if (walked_scopes.tree && walked_scopes.tree == tree.ptr())
        root = py::reinterpret_borrow<py::object>(walked_scopes.root);
    forget_walked_scopes();
    return root;
}

}  // namespace zv::lineage
