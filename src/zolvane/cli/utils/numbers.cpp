// zolvane.cli.utils.numbers: rounding to significant figures without losing digits before the decimal point.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["math"] = py::module_::import("math");

    // Python's round keeps the kind of the number (an int stays an int) and rounds ties to even.
    def(g, "adjusted_round", {arg("x"), arg("sig", py::int_(2))}, [g](Args& a) -> py::object {
        py::object x = a[0], sig = a[1];
        py::object round = py::module_::import("builtins").attr("round");
        if (x.equal(py::int_(0))) return py::int_(0);
        py::object limit = py::reinterpret_steal<py::object>(PyNumber_Power(py::int_(10).ptr(), sig.ptr(), Py_None));
        if (!limit) throw py::error_already_set();
        if (x > limit) return round(x, 0);
        py::object math = global(g, "math");
        py::object magnitude = py::int_(math.attr("floor")(math.attr("log10")(py::module_::import("builtins").attr("abs")(x))));
        return round(x, sig - magnitude - py::int_(1));
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.numbers", zv::body);
