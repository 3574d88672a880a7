// dbt's JSON artifacts as the project reads them: a file that is not JSON, or whose shape is not dbt's, is
// refused with an error naming the file and what is wrong with it, instead of failing later far from the cause.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// `load(path)` (the JSON reader) of a manifest or catalog. A file that is not UTF-8 text fails with the reader's
// UnicodeDecodeError, its reason naming the file ("invalid start byte (in <path>)"); one that is not JSON with the
// JSON library's decode error (orjson's JSONDecodeError, a json.JSONDecodeError) "<path> is not valid JSON: ...";
// a ValueError "<path> does not look like a dbt artifact: ..." when the top level is not an object, it has no
// "nodes", a section the project reads ("nodes", "sources", "parent_map", "child_map", "disabled", "metadata") is
// there but not an object, or an entry of "nodes" or "sources" is not one.
py::object load_artifact(py::handle load, py::handle path);

// The section `name` ("sources") of the artifact `artifact` read from `path`, for a reader that needs it: an artifact
// without it is refused as one without "nodes" is, "<path> does not look like a dbt artifact: it has no "sources"".
py::object artifact_section(py::handle path, py::handle artifact, const char* name);

// The field `name` ("columns") of the entry `id` of the artifact read from `path`, held in its section `section`,
// for a reader that needs it; an entry without it is refused, "... its "nodes" entry 'model.p.m' has no "columns"".
py::object entry_field(py::handle path, const char* section, py::handle id, py::handle entry, const char* name);

}  // namespace zv::cli
