// A JSON line written in pieces: the same text as `print(json.dumps(obj))`, without the whole text (and the
// encoded copy the stream makes of it) in memory at once. The lineage of a large project is hundreds of
// megabytes of text, nearly all of it in a few long lists.
//
// Nothing may fail to encode once the first piece is out, or the line would end half-written: everything but the
// long lists is encoded before anything is written, and a long list is left for later only when it holds nothing
// that json.dumps could refuse.
#include "zolvane/cli/commands/commands.hpp"

#include <vector>

namespace zv::cli {
namespace {

// Elements of a long list encoded at a time.
constexpr Py_ssize_t kPieceLength = 4096;
// Containers are opened down to this depth; anything deeper, or a mapping with more keys than kOpenedKeys, is
// encoded at once (which also reports a reference cycle as `json.dumps` does).
constexpr int kOpenedDepth = 4;
constexpr Py_ssize_t kOpenedKeys = 8;
// How deep the elements of a long list are looked into for values that encode without fail.
constexpr int kCheckedDepth = 16;

// True when json.dumps cannot refuse `value`: None, booleans, texts, floats and machine-sized integers of the
// exact built-in types, in lists, tuples and mappings with text keys of the exact built-in types, nested no deeper
// than kCheckedDepth (so a reference cycle is not one). Anything else (a subclass, another type, an integer too
// long for its text) may be refused, and answers false. It runs no Python code, so the borrowed references stay
// valid.
bool encodes_without_fail(PyObject* value, int depth) {
    if (value == Py_None || value == Py_True || value == Py_False) return true;
    if (PyUnicode_CheckExact(value) || PyFloat_CheckExact(value)) return true;
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value, &overflow);  // cannot fail on an int but by overflowing
        return overflow == 0;
    }
    if (depth >= kCheckedDepth) return false;
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!encodes_without_fail(PySequence_Fast_GET_ITEM(value, i), depth + 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(value)) {
        Py_ssize_t position = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &position, &key, &item))
            if (!PyUnicode_CheckExact(key) || !encodes_without_fail(item, depth + 1)) return false;
        return true;
    }
    return false;
}

// The text in order: encoded parts, and long lists still to encode piece by piece.
class Plan {
public:
    explicit Plan(py::object dumps) : dumps_(std::move(dumps)) {}

    // Encodes what is not left for later, so that a value that json.dumps refuses fails here, with nothing on
    // the output yet.
    void add(py::handle obj, int depth) {
        if (depth < kOpenedDepth && PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) > kPieceLength &&
            encodes_without_fail(obj.ptr(), 0)) {
            parts_.push_back({py::object(), py::reinterpret_borrow<py::object>(obj)});
            return;
        }
        if (depth < kOpenedDepth && opened_mapping(obj)) return mapping(obj, depth);
        text(dumps_(obj));
    }

    // `started` turns true once a piece went out.
    void write(py::handle stream_write, bool& started) const {
        auto out = [&](py::handle piece) {
            stream_write(piece);
            started = true;
        };
        for (const Part& part : parts_) {
            if (part.text) out(part.text);
            else write_list(out, part.long_list);
        }
    }

    void text(py::object encoded) { parts_.push_back({std::move(encoded), py::object()}); }

private:
    struct Part {
        py::object text, long_list;
    };

    // A mapping of a few text keys: json.dumps writes such keys as it writes texts.
    static bool opened_mapping(py::handle obj) {
        if (!PyDict_CheckExact(obj.ptr()) || PyDict_GET_SIZE(obj.ptr()) > kOpenedKeys) return false;
        for (auto item : py::reinterpret_borrow<py::dict>(obj))
            if (!PyUnicode_CheckExact(item.first.ptr())) return false;
        return true;
    }

    void mapping(py::handle obj, int depth) {
        text(py::str("{"));
        bool first = true;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
            text(first ? py::str(dumps_(item.first)) + py::str(": ") : py::str(", ") + dumps_(item.first) + py::str(": "));
            add(item.second, depth + 1);
            first = false;
        }
        text(py::str("}"));
    }

    // "[", the elements piece by piece, joined by ", " as json.dumps joins them, "]".
    template <class Out>
    void write_list(Out& out, const py::object& obj) const {
        auto items = py::reinterpret_borrow<py::list>(obj);
        Py_ssize_t size = PyList_GET_SIZE(items.ptr());
        out(py::str("["));
        for (Py_ssize_t start = 0; start < size; start += kPieceLength) {
            py::str encoded = dumps_(items[py::slice(start, std::min(start + kPieceLength, size), 1)]);
            py::str inner = encoded[py::slice(1, -1, 1)];
            out(start == 0 ? inner : py::str(", ") + inner);
        }
        out(py::str("]"));
    }

    py::object dumps_;
    std::vector<Part> parts_;
};

}  // namespace

void print_json_in_pieces(py::dict g, py::handle obj, bool& started) {
    stops::raise_if_stopped();
    Plan plan(global(g, "json").attr("dumps"));
    plan.add(obj, 0);
    plan.text(py::str("\n"));
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    if (stdout_.is_none()) return;  // as print does
    plan.write(stdout_.attr("write"), started);
}

}  // namespace zv::cli
