// zolvane.__main__: `python -m zolvane` runs the command-line application.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["app"] = import_from("zolvane.cli.main", "app");
    if (py::str(g["__name__"]).equal(py::str("__main__"))) global(g, "app")();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.__main__", zv::body);
