// zolvane.cli.utils.strings: cutting a message at a marker, and indenting SQL for nesting in a wrapping query.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    py::object str_t = py::module_::import("builtins").attr("str");
    g["Optional"] = import_from("typing", "Optional");
    py::object optional_str = g["Optional"][str_t];

    def(g, "get_text_after", {arg_ann("string", str_t), arg_ann("text", str_t)}, [](Args& a) -> py::object {
        py::object at = a[0].attr("find")(a[1]);
        if (at.equal(py::int_(-1))) return py::str("");
        py::object start = at + py::int_(py::len(a[1]));
        return a[0][py::slice(start, py::none(), py::none())];
    }, {.return_annotation = str_t});

    // str.splitlines gives Python's line boundaries; every line, empty ones too, gets four blanks.
    def(g, "indent_sql", {arg_ann("sql", optional_str)}, [](Args& a) -> py::object {
        if (!truthy(a[0])) return py::none();
        py::object lines = a[0].attr("splitlines")();
        return py::str("    ") + py::str("\n    ").attr("join")(lines);
    }, {.return_annotation = optional_str});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.strings", zv::body);
