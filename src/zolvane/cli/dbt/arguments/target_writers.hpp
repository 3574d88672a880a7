// Which dbt command lines write into the target folder. Every command that reads the project writes there (dbt
// parses it first and writes partial_parse.msgpack and, unless told not to, manifest.json), and so does `clean`,
// which removes it; `debug`, `deps`, `init` and `docs serve` (which copies its page, index.html, and serves the
// folder) write no artifact, nor does a command line that only asks for help or the version.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::dbt {
namespace py = pybind11;

// Whether the dbt arguments `argv` (after the program, global options included) may write into the target folder.
// A word after an option that may take a value may be that value: the command counts as a writer unless every
// reading of the line writes nothing, and a command this list does not know counts as one.
bool writes_target_folder(py::handle argv);

}  // namespace zv::dbt
