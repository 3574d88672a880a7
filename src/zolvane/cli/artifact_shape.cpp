#include "zolvane/cli/artifact_shape.hpp"

#include "support/pyfunc.hpp"

namespace zv::cli {
namespace {

const char* const kSections[] = {"nodes", "sources", "parent_map", "child_map", "disabled", "metadata"};
const char* const kSectionsOfEntries[] = {"nodes", "sources"};

// The JSON name of what the reader made of a value.
const char* json_kind(py::handle value) {
    if (PyDict_Check(value.ptr())) return "an object";
    if (PyList_Check(value.ptr())) return "an array";
    if (PyUnicode_Check(value.ptr())) return "a string";
    if (PyBool_Check(value.ptr())) return "a boolean";
    if (value.is_none()) return "null";
    return "a number";
}

[[noreturn]] void refuse(py::handle path, py::handle what) {
    raise(PyExc_ValueError, py::str("{} does not look like a dbt artifact: {}").format(path, what));
}

void check_shape(py::handle path, py::handle data) {
    if (!PyDict_Check(data.ptr()))
        refuse(path, py::str("its top level is {}, not an object").format(json_kind(data)));
    py::dict sections = py::reinterpret_borrow<py::dict>(data);
    for (const char* name : kSections) {
        if (!sections.contains(name)) continue;
        py::object section = sections[name];
        if (!PyDict_Check(section.ptr()))
            refuse(path, py::str("its \"{}\" is {}, not an object").format(name, json_kind(section)));
    }
    for (const char* name : kSectionsOfEntries) {
        if (!sections.contains(name)) continue;
        for (auto [id, entry] : py::reinterpret_borrow<py::dict>(sections[name]))
            if (!PyDict_Check(entry.ptr()))
                refuse(path, py::str("its \"{}\" entry {} is {}, not an object")
                                 .format(name, py::repr(id), json_kind(entry)));
    }
}

}  // namespace

py::object load_artifact(py::handle load, py::handle path) {
    py::object data;
    try {
        data = load(path);
    } catch (py::error_already_set& e) {
        // The reader's decoding errors, of the JSON or of its UTF-8 (JSON is UTF-8 text), as the JSON library's
        // decode error: its own text does not say which file it was reading.
        py::object decode_error = py::module_::import("orjson").attr("JSONDecodeError");
        py::object cause = e.value(), msg, doc, pos;
        if (e.matches(decode_error)) {
            msg = cause.attr("msg");
            doc = cause.attr("doc");
            pos = cause.attr("pos");
        } else if (e.matches(PyExc_UnicodeDecodeError) && PyBytes_Check(py::object(cause.attr("object")).ptr())) {
            // The text before the first byte that is not UTF-8, so that the line and column point at it.
            py::object read = cause.attr("object")[py::slice(0, cause.attr("start").cast<Py_ssize_t>(), 1)];
            msg = py::str(cause);
            doc = read.attr("decode")("utf-8");
            pos = py::int_(py::len(doc));
        } else {
            throw;
        }
        py::object named = decode_error(py::str("{} is not valid JSON: {}").format(path, msg), doc, pos);
        PyException_SetCause(named.ptr(), cause.inc_ref().ptr());
        raise(decode_error, named);
    }
    check_shape(path, data);
    return data;
}

}  // namespace zv::cli
