/*
 * Reads a dbt manifest or catalog through a caller-supplied JSON loader and checks its shape
 * before any reader uses it. load_artifact calls the loader, rebuilds the loader's text and JSON
 * decode errors so that their message names the file, keeps their type, and chains the original as
 * the cause, then runs check_shape. check_shape requires a top-level object holding "nodes",
 * requires each known section that is present to be an object, and requires each entry of "nodes"
 * and "sources" to be an object. artifact_section and entry_field give later readers the same
 * ValueError wording for a missing key.
 */
#include "zolvane/cli/project/artifact_shape.hpp"

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"

namespace zv::cli {
namespace {

// A section absent from the artifact is skipped; only kRequired must be present.
const char* const kSections[] = {"nodes", "sources", "parent_map", "child_map", "disabled", "metadata"};
const char* const kSectionsOfEntries[] = {"nodes", "sources"};
// What every reader of a manifest or catalog looks up first.
const char* const kRequired = "nodes";

// The JSON name of what the reader made of a value.
const char* json_kind(py::handle value) {
    if (PyDict_Check(value.ptr())) return "an object";
    if (PyList_Check(value.ptr())) return "an array";
    if (PyUnicode_Check(value.ptr())) return "a string";
    // Python bools are ints, so without this test true and false would be reported as "a number".
    if (PyBool_Check(value.ptr())) return "a boolean";
    if (value.is_none()) return "null";
    // Any type not matched above is reported as a number.
    return "a number";
}

// Every shape refusal is a ValueError with one wording, so callers catch a single type.
[[noreturn]] void refuse(py::handle path, py::handle what) {
    raise(PyExc_ValueError, py::str("{} does not look like a dbt artifact: {}").format(path, what));
}

void check_shape(py::handle path, py::handle data) {
    if (!PyDict_Check(data.ptr()))
        refuse(path, py::str("its top level is {}, not an object").format(json_kind(data)));
    py::dict sections = py::reinterpret_borrow<py::dict>(data);
    // "nodes" is looked up before the type checks, so a missing "nodes" is reported even when
    // other sections are malformed.
    artifact_section(path, sections, kRequired);
    for (const char* name : kSections) {
        if (!sections.contains(name)) continue;
        py::object section = sections[name];
        if (!PyDict_Check(section.ptr()))
            refuse(path, py::str("its \"{}\" is {}, not an object").format(name, json_kind(section)));
    }
    for (const char* name : kSectionsOfEntries) {
        if (!sections.contains(name)) continue;
        // The cast holds because the loop above has already refused any of these sections that is
        // not an object.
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
        // The reader's errors of the file's text (it is not UTF-8) and of its JSON, named with the file: their own
        // texts do not say which file was being read. Each keeps its type.
        py::object cause = e.value(), named;
        // The reason can only be changed by building a new UnicodeDecodeError from the original's
        // encoding, bytes and span.
        if (e.matches(PyExc_UnicodeDecodeError)) {
            named = builtin("UnicodeDecodeError")(cause.attr("encoding"), cause.attr("object"), cause.attr("start"),
                                                  cause.attr("end"),
                                                  py::str("{} (in {})").format(cause.attr("reason"), path));
        } else {
            py::object decode_error = py::module_::import("orjson").attr("JSONDecodeError");
            // Any other error from the loader propagates unchanged.
            if (!e.matches(decode_error)) throw;
            named = decode_error(py::str("{} is not valid JSON: {}").format(path, cause.attr("msg")),
                                 cause.attr("doc"), cause.attr("pos"));
        }
        // PyException_SetCause steals a reference, hence the inc_ref on the borrowed cause.
        PyException_SetCause(named.ptr(), cause.inc_ref().ptr());
        raise(py::type::handle_of(named), named);
    }
    check_shape(path, data);
    return data;
}

py::object artifact_section(py::handle path, py::handle artifact, const char* name) {
    if (!artifact.contains(name)) refuse(path, py::str("it has no \"{}\"").format(name));
    return artifact[name];
}

py::object entry_field(py::handle path, const char* section, py::handle id, py::handle entry, const char* name) {
    if (!entry.contains(name))
        refuse(path, py::str("its \"{}\" entry {} has no \"{}\"").format(section, py::repr(id), name));
    return entry[name];
}

}  // namespace zv::cli
