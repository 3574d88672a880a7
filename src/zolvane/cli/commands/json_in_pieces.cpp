// A JSON line written in pieces: the same text as `print(json.dumps(obj))`, without the whole text (and the
// encoded copy the stream makes of it) in memory at once. The lineage of a large project is hundreds of
// megabytes of text, nearly all of it in a few long lists.
#include "zolvane/cli/commands/commands.hpp"

namespace zv::cli {
namespace {

// Elements of a long list encoded at a time.
constexpr Py_ssize_t kPieceLength = 4096;
// Containers are opened down to this depth; anything deeper, or a mapping with more keys than kOpenedKeys, is
// encoded at once (which also reports a reference cycle as `json.dumps` does).
constexpr int kOpenedDepth = 4;
constexpr Py_ssize_t kOpenedKeys = 8;

struct Writer {
    py::object dumps, write;

    void value(py::handle obj, int depth) {
        if (depth < kOpenedDepth && PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) > kPieceLength)
            return list(obj);
        if (depth < kOpenedDepth && opened_mapping(obj)) return mapping(obj, depth);
        write(dumps(obj));
    }

    // A mapping of a few text keys: json.dumps writes such keys as it writes texts.
    static bool opened_mapping(py::handle obj) {
        if (!PyDict_CheckExact(obj.ptr()) || PyDict_GET_SIZE(obj.ptr()) > kOpenedKeys) return false;
        for (auto item : py::reinterpret_borrow<py::dict>(obj))
            if (!PyUnicode_CheckExact(item.first.ptr())) return false;
        return true;
    }

    void mapping(py::handle obj, int depth) {
        write("{");
        bool first = true;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
            write(first ? py::str(dumps(item.first)) : py::str(", ") + dumps(item.first));
            write(": ");
            value(item.second, depth + 1);
            first = false;
        }
        write("}");
    }

    // "[", the pieces' elements joined by ", " as json.dumps joins them, "]".
    void list(py::handle obj) {
        auto items = py::reinterpret_borrow<py::list>(obj);
        Py_ssize_t size = PyList_GET_SIZE(items.ptr());
        write("[");
        for (Py_ssize_t start = 0; start < size; start += kPieceLength) {
            py::str text = dumps(items[py::slice(start, std::min(start + kPieceLength, size), 1)]);
            py::str inner = text[py::slice(1, -1, 1)];
            write(start == 0 ? inner : py::str(", ") + inner);
        }
        write("]");
    }
};

}  // namespace

void print_json_in_pieces(py::dict g, py::handle obj) {
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    if (stdout_.is_none()) return;  // as print does
    Writer writer{global(g, "json").attr("dumps"), stdout_.attr("write")};
    writer.value(obj, 0);
    writer.write("\n");
}

}  // namespace zv::cli
