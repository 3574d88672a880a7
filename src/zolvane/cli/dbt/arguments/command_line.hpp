// dbt's command line read as dbt reads it (1.3 to 1.8): which words are options, which option takes the next word
// as its value, and which words name the command. The one reader of every question the system asks of a dbt command
// line: which command takes deferral and target flags, whether it builds the catalog.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zv::dbt {
namespace py = pybind11;

struct DbtCommand {
    py::object first;    // the command's first word as the line gives it ("docs"), or None where it names none
    std::string words;   // the command's words ("run", "docs generate"), "" where it names none
};

// Reads `argv`, dbt's arguments after the program (global options first, then the command and its options).
DbtCommand read_dbt_command(py::handle argv);

// Whether dbt builds the catalog (docs generate).
bool builds_catalog(const DbtCommand& command);

}  // namespace zv::dbt
