// A JSON line written in pieces: the same text as `print(json.dumps(obj))`, without the whole text (and the
// encoded copy the stream makes of it) in memory at once. The lineage of a large project is hundreds of
// megabytes of text, nearly all of it in a few long lists.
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

// The text in order: encoded parts, and long lists still to encode piece by piece.
class Plan {
public:
    explicit Plan(py::object dumps) : dumps_(std::move(dumps)) {}

    // Everything but the long lists is encoded here, before anything is written: a value that json.dumps
    // refuses fails the call with nothing on the output.
    void add(py::handle obj, int depth) {
        if (depth < kOpenedDepth && PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) > kPieceLength) {
            parts_.push_back({py::object(), py::reinterpret_borrow<py::object>(obj)});
            return;
        }
        if (depth < kOpenedDepth && opened_mapping(obj)) return mapping(obj, depth);
        text(dumps_(obj));
    }

    void write(py::handle stream_write) const {
        for (const Part& part : parts_) {
            if (part.text) stream_write(part.text);
            else write_list(stream_write, part.long_list);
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
    void write_list(py::handle stream_write, const py::object& obj) const {
        auto items = py::reinterpret_borrow<py::list>(obj);
        Py_ssize_t size = PyList_GET_SIZE(items.ptr());
        stream_write(py::str("["));
        for (Py_ssize_t start = 0; start < size; start += kPieceLength) {
            py::str encoded = dumps_(items[py::slice(start, std::min(start + kPieceLength, size), 1)]);
            py::str inner = encoded[py::slice(1, -1, 1)];
            stream_write(start == 0 ? inner : py::str(", ") + inner);
        }
        stream_write(py::str("]"));
    }

    py::object dumps_;
    std::vector<Part> parts_;
};

}  // namespace

void print_json_in_pieces(py::dict g, py::handle obj) {
    Plan plan(global(g, "json").attr("dumps"));
    plan.add(obj, 0);
    plan.text(py::str("\n"));
    py::object stdout_ = py::module_::import("sys").attr("stdout");
    if (stdout_.is_none()) return;  // as print does
    plan.write(stdout_.attr("write"));
}

}  // namespace zv::cli
