// zolvane.cli.utils.venvs: running a function against a freshly created virtual environment.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/wrappers.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["subprocess"] = py::module_::import("subprocess");
    g["time"] = py::module_::import("time");
    g["venv"] = py::module_::import("venv");

    def(g, "create_venv_and_run", {arg("func")}, [g](Args& a) -> py::object {
        auto wrapper = [g](Args& w, py::handle func) -> py::object {
            py::object join = global(g, "os").attr("path").attr("join");
            py::object venv_dir = py::str("tests/my_venv_") + py::str(global(g, "time").attr("time_ns")());
            global(g, "venv").attr("create")(venv_dir, py::arg("with_pip") = true);
            // The activation only lives in that short shell; the function gets the interpreter path instead.
            py::object activate = join(venv_dir, "bin", "activate");
            global(g, "subprocess").attr("run")(py::str("source ") + activate, py::arg("shell") = true);
            py::object python = join(venv_dir, "bin", "python");
            py::tuple args = py::reinterpret_borrow<py::tuple>(w[0]);
            py::list forwarded;
            forwarded.append(python);
            for (py::handle x : args) forwarded.append(x);
            return call_with(func, {py::tuple(forwarded), w[1]});
        };
        return make_wrapper(g, "create_venv_and_run.<locals>.wrapper", a[0], closure(wrapper, a[0]));
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.venvs", zv::body);
