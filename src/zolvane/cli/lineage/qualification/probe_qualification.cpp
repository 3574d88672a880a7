/*
 * Runs the `qualify` held in the parse module's globals on `probe` in place, with columns left
 * unvalidated, identifiers left unquoted and partial qualification allowed, and reports refusal as
 * false.
 */
#include "zolvane/cli/lineage/qualification/probe_qualification.hpp"

#include <Python.h>

#include "support/pyfunc.hpp"

namespace zv::lineage {

bool qualify_probe(py::dict g, py::handle probe, py::handle schema, py::handle dialect) {
    try {
        global(g, "qualify")(probe, py::arg("dialect") = dialect, py::arg("schema") = schema,
                             py::arg("validate_qualify_columns") = false, py::arg("quote_identifiers") = false,
                             py::arg("identify") = false, py::arg("allow_partial_qualification") = true);
    } catch (py::error_already_set& e) {
        // Only Python `Exception` subclasses count as a refusal; a `BaseException` such as
        // KeyboardInterrupt still propagates.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

}  // namespace zv::lineage
