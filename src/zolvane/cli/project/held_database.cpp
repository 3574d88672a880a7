#include "zolvane/cli/project/held_database.hpp"

#include "support/pyfunc.hpp"

namespace zv::cli {

py::object told_held_database(py::handle reason) {
    // DuckDB: IO Error: Could not set lock on file "<path>": Conflicting lock is held in <program> (PID <n>)
    // [by user <name>]. See also <address>
    py::object found = py::module_::import("re").attr("search")(
        R"re(Could not set lock on file "(.+?)": Conflicting lock is held in (.+?\(PID \d+\)(?: by user \S+?)?)\.?(?: See also|$))re",
        reason);
    if (found.is_none()) return py::reinterpret_borrow<py::object>(reason);
    return py::str("another process holds the database file \"{}\": {}").format(found.attr("group")(1),
                                                                               found.attr("group")(2));
}

}  // namespace zv::cli
