// What the compiled-SQL lookup of `DBTProject` asks of dbt and of the manifest beyond reading a file: whether
// compiled SQL is the compile of the model file as it is now, the compile of one node as dbt would run it next, a
// snapshot's code from a compile that writes no artifact, and the reason a compile gave for failing.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::cli {
namespace py = pybind11;

// Whether the manifest proves the compiled SQL `compiled_text` current, whatever the files' times say (a copy, a
// checkout, a touch): the manifest records the model file's content as it is now (dbt's sha256 of the file) and,
// compiled from it, this very SQL. A manifest written by `dbt parse` holds no compiled code and proves nothing.
bool compiled_as_recorded(py::handle project, py::handle node_id, py::handle compiled_text);

// The dbt options that give a compile the target and vars the project's manifest was made with (`--target`,
// `--vars`), as dbt recorded them in the run results of the command that wrote the manifest; none for a manifest of
// the project's own parse, which passes neither. None when they are not known: the manifest comes from a command
// that writes no run results (`dbt parse`, `dbt ls`), or the run results are gone.
py::object build_options(py::handle project);

// Compiles one node as dbt would run it next: with `options` (those of `build_options`) and not as a full refresh,
// so that an incremental model whose table is built gets its incremental SQL. dbt writes its artifacts (manifest,
// run results) only with `write_json`; a deferred compile reads the manifest again. Returns the run triple.
py::object compile_node(py::handle project, py::handle node_id, py::handle options, bool write_json, bool defer);

// The compiled code of a snapshot, for which dbt writes no compiled file, from a compile of it alone (with
// `options`, as `compile_node`) that writes no artifact (one that did would leave a manifest in which only the
// snapshot is compiled): dbt reports the compiled node as a line of its JSON log. None when the compile gives none.
py::object compile_snapshot_code(py::handle project, py::handle node_id, py::handle options);

// Why a compile failed, in dbt's words: the text after its error heading, else its standard error.
py::str compile_failure(py::handle out, py::handle err);

}  // namespace zv::cli
