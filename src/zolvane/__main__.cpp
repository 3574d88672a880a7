// zolvane.__main__: `python -m zolvane` runs the command-line application.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    bool program = py::str(g["__name__"]).equal(py::str("__main__"));
    if (program) stops::enter_program();  // before the application's imports
    g["app"] = import_from("zolvane.cli.main", "app");
    if (program) stops::run_program(global(g, "app"));
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.__main__", zv::body);
