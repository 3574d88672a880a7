/*
 * Converts between Python str and UTF-8 bytes, tests containment, removes ASCII characters,
 * concatenates and changes case by calling the CPython C API directly. Each failure reported
 * through Python's error indicator becomes a `py::error_already_set`.
 */
#include "support/text.hpp"

#include <Python.h>

namespace zv {

// The fast path returns Python's cached UTF-8. It fails with UnicodeEncodeError only for lone
// surrogates, which are then encoded again with "surrogatepass"; any other error, such as a
// non-str argument, is raised.
std::string utf8_bytes(py::handle s) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) return std::string(data, static_cast<size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// "surrogatepass" turns the three-byte surrogate forms back into lone surrogates, so
// `str_from_utf8(utf8_bytes(s))` equals `s`.
py::str str_from_utf8(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// `PyUnicode_Contains` returns -1 on error, 1 when found and 0 otherwise.
bool str_contains(py::handle s, py::handle part) {
    int r = PyUnicode_Contains(s.ptr(), part.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::str str_without(py::handle s, std::string_view chars) {
    // A non-str is first converted with `str()`.
    if (!PyUnicode_Check(s.ptr())) return str_without(py::str(s), chars);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    bool found = false;
    // This first pass only checks whether any listed character occurs, so a text holding none
    // comes back without a copy. `PyUnicode_FindChar` returns -2 on error and -1 when the
    // character is absent.
    for (char c : chars) {
        Py_ssize_t at = PyUnicode_FindChar(s.ptr(), static_cast<Py_UCS4>(c), 0, n, 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) found = true;
    }
    if (!found) return py::reinterpret_borrow<py::str>(s);
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    std::u32string kept;
    kept.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        // The listed characters are ASCII, so only code points below 128 can match. Example:
        // removing "-" from "a-b" keeps 'a' and 'b' and gives "ab".
        if (ch < 128 && chars.find(static_cast<char>(ch)) != std::string_view::npos) continue;
        kept.push_back(ch);
    }
    PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size()));
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

py::str str_concat(py::handle a, const char* sep, py::handle b) {
    // `sep` and `b` are converted to str here, and `PyUnicode_Concat` fails when `a` is not a str.
    auto left = py::reinterpret_steal<py::object>(PyUnicode_Concat(a.ptr(), py::str(sep).ptr()));
    if (!left) throw py::error_already_set();
    auto whole = py::reinterpret_steal<py::object>(PyUnicode_Concat(left.ptr(), py::str(b).ptr()));
    if (!whole) throw py::error_already_set();
    // `release` hands the single reference over to the returned str.
    return py::reinterpret_steal<py::str>(whole.release());
}

namespace {

py::object ascii_fold(py::handle s, bool to_upper) {
    PyObject* in = s.ptr();
    // Only an exact str made of ASCII is folded here; a subclass or a non-ASCII text goes to
    // Python's own `upper` or `lower`.
    if (!PyUnicode_CheckExact(in) || !PyUnicode_IS_ASCII(in)) return s.attr(to_upper ? "upper" : "lower")();
    const char from = to_upper ? 'a' : 'A';
    // Folds only 'a'..'z' when uppercasing and 'A'..'Z' when lowercasing.
    auto folds = [from](char c) { return c >= from && c <= from + ('z' - 'a'); };
    Py_ssize_t n = PyUnicode_GET_LENGTH(in);
    const char* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(in));
    Py_ssize_t first = 0;
    while (first < n && !folds(data[first])) ++first;
    // Nothing to fold means the same object comes back, and no allocation is made.
    if (first == n) return py::reinterpret_borrow<py::object>(s);
    // A maximum character of 127 makes a compact ASCII str, so its 1-byte data is written
    // directly.
    PyObject* out = PyUnicode_New(n, 127);
    if (!out) throw py::error_already_set();
    char* folded = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out));
    // Flipping bit 0x20 changes the case of an ASCII letter: 'a' (0x61) becomes 'A' (0x41).
    for (Py_ssize_t i = 0; i < n; ++i) folded[i] = folds(data[i]) ? static_cast<char>(data[i] ^ 0x20) : data[i];
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::object str_lower(py::handle s) { return ascii_fold(s, false); }
py::object str_upper(py::handle s) { return ascii_fold(s, true); }

}  // namespace zv
