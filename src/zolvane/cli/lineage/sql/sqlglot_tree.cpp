/*
 * Reads sqlglot trees through the C API, with the expression classes kept in the global `T`.
 * Arguments are read from a node's `args`, with a direct path when `args` is an exact dict and a
 * fallback to its Python methods otherwise. A node's children are the expression values of its
 * args in args order, and `walk`, `find_all` and `unlink` are built on them. `load_classes` must
 * run before any type test, because `is_child` and `is_a` read the classes from `T`.
 */
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

#include <Python.h>

#include <unordered_map>

namespace zv::sqlglot_tree {

// Has static storage, so every class stays null until `load_classes` fills it in.
Classes T;

namespace {
// Returns a borrowed type; the temporary attribute object is released at once, and the type stays
// valid because the module keeps its class.
PyTypeObject* class_of(py::handle exp, const char* name) {
    return reinterpret_cast<PyTypeObject*>(exp.attr(name).ptr());
}

// sqlglot counts as a child every expression node (Expr, the root of its node classes).
bool is_child(PyObject* v) { return PyType_IsSubtype(Py_TYPE(v), T.expression); }
}  // namespace

// Inside a list only expression items are kept, in list order; other items (texts, flags, None)
// are dropped, and a list inside a list is not searched. A value that is neither a list nor an
// expression adds nothing.
void add_child(std::vector<py::object>& out, PyObject* v) {
    if (PyList_Check(v)) {
        auto items = py::reinterpret_borrow<py::list>(v);
        for (size_t i = 0; i < items.size(); ++i) {
            py::object item = items[i];
            if (is_child(item.ptr())) out.push_back(std::move(item));
        }
    } else if (is_child(v)) {
        out.push_back(py::reinterpret_borrow<py::object>(v));
    }
}

void load_classes(py::handle exp) {
    // The classes are assigned by position, so this list must follow the field order of `Classes`
    // exactly. A class that the module lacks makes `attr` raise here.
    T = {class_of(exp, "Expr"),         class_of(exp, "Identifier"), class_of(exp, "Column"),
         class_of(exp, "Table"),        class_of(exp, "Select"),     class_of(exp, "Union"),
         class_of(exp, "SetOperation"), class_of(exp, "CTE"),        class_of(exp, "Subquery"),
         class_of(exp, "UDTF"),         class_of(exp, "Lateral"),    class_of(exp, "Where"),
         class_of(exp, "Having"),       class_of(exp, "Qualify"),    class_of(exp, "Group"),
         class_of(exp, "Join"),         class_of(exp, "Window"),     class_of(exp, "Pivot"),
         class_of(exp, "And"),          class_of(exp, "Paren"),      class_of(exp, "Exists"),
         class_of(exp, "AggFunc"),      class_of(exp, "Filter"),     class_of(exp, "Tuple"),
         class_of(exp, "In"),           class_of(exp, "PivotAlias"), class_of(exp, "Alias"),
         class_of(exp, "Star"),         class_of(exp, "Func"),       class_of(exp, "Columns"),
         class_of(exp, "Explode"),      class_of(exp, "Unnest"),     class_of(exp, "TableColumn"),
         class_of(exp, "PositionalColumn"),
         class_of(exp, "Struct"),       class_of(exp, "PropertyEQ"),
         class_of(exp, "Literal"),      class_of(exp, "Lambda"),     class_of(exp, "Array"),
         class_of(exp, "Not"),          class_of(exp, "Or"),         class_of(exp, "Boolean"),
         class_of(exp, "Escape"),       class_of(exp, "EQ"),         class_of(exp, "NEQ"),
         class_of(exp, "GT"),           class_of(exp, "GTE"),        class_of(exp, "LT"),
         class_of(exp, "LTE"),          class_of(exp, "Like"),       class_of(exp, "ILike"),
         class_of(exp, "Glob"),         class_of(exp, "SimilarTo"),  class_of(exp, "RegexpLike"),
         class_of(exp, "RegexpFullMatch"), class_of(exp, "StartsWith"), class_of(exp, "EndsWith"),
         class_of(exp, "Contains"),
         class_of(exp, "DataType"),     class_of(exp, "With"),       class_of(exp, "TableAlias"),
         class_of(exp, "From"),         class_of(exp, "Dot"),        class_of(exp, "List"),
         class_of(exp, "Interval"),
         class_of(exp, "Bracket"),      class_of(exp, "Neg")};
}

// `PyObject_GetAttr` returns a new reference, which the result takes over without adding another.
py::object args_of(py::handle node) {
    static PyObject* key = PyUnicode_InternFromString("args");  // kept for the life of the process
    PyObject* args = PyObject_GetAttr(node.ptr(), key);
    if (!args) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(args);
}

// `key` is cached by the address of its literal, so the same text at two addresses gets two
// entries, each interned once. When `args` is not an exact dict, its own `get` is called. A
// missing key gives None, as `dict.get` does.
py::object arg_in(py::handle args, const char* key) {
    if (!PyDict_CheckExact(args.ptr())) return args.attr("get")(key);
    static std::unordered_map<const char*, PyObject*> keys;  // the texts are kept for the life of the process
    PyObject*& text = keys[key];
    // If interning fails, the entry stays null, so the next call with that key tries again.
    if (!text && !(text = PyUnicode_InternFromString(key))) throw py::error_already_set();
    PyObject* value = PyDict_GetItemWithError(args.ptr(), text);
    // `PyDict_GetItemWithError` returns null both when the key is absent and on an error; only
    // `PyErr_Occurred` tells the two apart.
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value ? py::reinterpret_borrow<py::object>(value) : py::none();
}

// A value that is None or a single expression gives a new empty list, so callers can always
// iterate. A list value is the node's own list, not a copy.
py::list list_arg(py::handle node, const char* key) {
    py::object value = get_arg(node, key);
    return PyList_Check(value.ptr()) ? py::reinterpret_borrow<py::list>(value) : py::list();
}

std::vector<py::object> arg_values(py::handle node) {
    std::vector<py::object> values;
    py::object args = args_of(node);
    if (PyDict_CheckExact(args.ptr())) {
        // The values are collected before anything that may run Python code looks at them.
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(args.ptr(), &pos, &k, &v)) values.push_back(py::reinterpret_borrow<py::object>(v));
    } else {
        for (py::handle v : args.attr("values")()) values.push_back(py::reinterpret_borrow<py::object>(v));
    }
    return values;
}

// For example, a Select whose args hold `expressions=[a, b]` and then `from` gives a, b and the
// From, in that order.
std::vector<py::object> children(py::handle node) {
    std::vector<py::object> out;
    for (auto& v : arg_values(node)) add_child(out, v.ptr());
    return out;
}

std::vector<py::object> find_all(py::handle root, PyTypeObject* type) {
    std::vector<py::object> out;
    walk(root, [&](const py::object& n) {
        if (is_a(n, type)) out.push_back(n);
        return true;
    });
    return out;
}

// `walk` finds children through `args` and never through `parent`, so clearing `parent` while
// walking does not change which nodes are visited.
void unlink(py::handle root) {
    static PyObject* parent = PyUnicode_InternFromString("parent");  // kept for the life of the process
    walk(root, [](const py::object& node) {
        if (PyObject_SetAttr(node.ptr(), parent, Py_None) < 0) throw py::error_already_set();
        return true;
    });
}

// An Identifier whose `this` is a text is answered straight from its args dict. Any other node, or
// an Identifier in another form, falls back to the Python `name` property.
py::str name_of(py::handle node) {
    if (is_a(node, T.identifier)) {
        py::object args = args_of(node);
        if (PyDict_CheckExact(args.ptr())) {
            static PyObject* key = PyUnicode_InternFromString("this");  // kept for the life of the process
            PyObject* text = PyDict_GetItemWithError(args.ptr(), key);
            if (text && PyUnicode_Check(text)) return py::reinterpret_borrow<py::str>(text);
            if (!text && PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return node.attr("name");
}

// `t.*` is parsed as a Column whose `this` is a Star, so both forms are accepted.
bool is_star(py::handle node) {
    return is_a(node, T.star) || (is_a(node, T.column) && is_a(get_arg(node, "this"), T.star));
}

py::set excluded_names(py::handle star) {
    py::set excluded;
    for (auto e : list_arg(star, "except_")) excluded.add(e.attr("name"));
    return excluded;
}

// The set of taken names is built on the first call only, from the names of every TableAlias in
// the tree. After that each given name is added to it. For example, if the tree already holds
// `zolvane_unnamed_source_1`, the first call gives `_2` and the next gives `_3`.
py::str UnusedNames::next() {
    if (!taken_) {
        taken_ = py::set();
        for (auto& alias : find_all(tree_, T.table_alias)) taken_->add(alias.attr("name"));
    }
    py::str name;
    do name = py::str("zolvane_unnamed_source_{}").format(++given_);
    while (taken_->contains(name));
    taken_->add(name);
    return name;
}

}  // namespace zv::sqlglot_tree
