// zolvane.cli.utils.functions: silencing and capturing the process-wide standard output stream.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/scope_guard.hpp"
#include "support/with_block.hpp"
#include "support/wrappers.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["io"] = py::module_::import("io");
    g["os"] = py::module_::import("os");
    g["sys"] = py::module_::import("sys");

    def(g, "suppress_stdout", {}, [g](Args&) -> py::object {
        auto previous = std::make_shared<py::object>();
        return make_scope_guard(
            [g, previous]() -> py::object {
                py::object sys = global(g, "sys");
                py::object devnull = py::module_::import("builtins").attr("open")(global(g, "os").attr("devnull"), "w");
                *previous = sys.attr("stdout");
                sys.attr("stdout") = devnull;
                return py::none();
            },
            // The previous stream comes back even when closing the current one fails.
            [g, previous] {
                py::object sys = global(g, "sys");
                try_finally([&] { return sys.attr("stdout").attr("close")(); },
                            [&] { sys.attr("stdout") = *previous; });
            });
    });

    def(g, "capture_output", {arg("func")}, [g](Args& a) -> py::object {
        return make_function(py::str(g["__name__"]), "capture_output.<locals>.wrapper", {star_args(), star_kwargs()},
            closure([g](Args& w, py::handle func) -> py::object {
                py::object sys = global(g, "sys");
                py::object buffer = global(g, "io").attr("StringIO")();
                // Put back the stream that was current, so an enclosing redirection (a test's, or
                // suppress_stdout, which closes whatever stream it finds) keeps working.
                py::object previous = sys.attr("stdout");
                sys.attr("stdout") = buffer;
                py::object result = try_finally([&] { return call_with(func, w); },
                                                [&] { sys.attr("stdout") = previous; });
                py::list out;
                out.append(buffer.attr("getvalue")());
                // Iterable as `iter` sees it, also through `__getitem__` alone; only the refusal of `iter`
                // itself means a result to keep whole.
                PyObject* items = PyObject_GetIter(result.ptr());
                if (!items) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                    PyErr_Clear();
                    out.append(result);
                    return py::tuple(out);
                }
                for (py::handle item : py::reinterpret_steal<py::iterator>(items)) out.append(item);
                return py::tuple(out);
            }, a[0]));
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.functions", zv::body);
