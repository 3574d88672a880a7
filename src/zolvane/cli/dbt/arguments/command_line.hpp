// dbt's command line read as dbt reads it (1.3 to 1.8): which words are options, which option takes the next word
// as its value, and which words name the command. The one reader of every question the system asks of a dbt command
// line: which command takes deferral and target flags, whether it builds the catalog, whether it writes into the
// target folder.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zv::dbt {
namespace py = pybind11;

struct DbtCommand {
    py::object first;    // the command's first word as the line gives it ("docs"), or None where it names none
    std::string words;   // the command's words ("run", "docs generate"), "" where it names none
    bool only_answers;   // the line asks only for help or the version: dbt runs no command
};

// Reads `argv`, dbt's arguments after the program (global options first, then the command and its options).
DbtCommand read_dbt_command(py::handle argv);

// Whether dbt builds the catalog (docs generate).
bool builds_catalog(const DbtCommand& command);

// Whether dbt may write into the target folder. Every command that reads the project writes there (dbt parses it
// first and writes partial_parse.msgpack and, unless told not to, manifest.json), and so does `clean`, which removes
// it; `debug`, `deps`, `init` and `docs serve` (which copies its page, index.html, and serves the folder) write no
// artifact, nor does a line that names no command or only asks for help or the version. A command this reader does
// not know counts as a writer.
bool writes_target_folder(const DbtCommand& command);

}  // namespace zv::dbt
