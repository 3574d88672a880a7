// zolvane._program: the console script's entry, which runs the application as `python -m zolvane` does, with
// what a stop does in force before the application's modules load.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    def(g, "run", {}, [](Args&) -> py::object {
        stops::enter_program();
        stops::run_program(import_from("zolvane.cli.main", "app"));
        return py::none();
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane._program", zv::body);
