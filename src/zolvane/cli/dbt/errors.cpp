// zolvane.cli.dbt.errors: dbt's error headings and the class operations that read them in dbt output.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

// The markers in the order every operation tries them.
constexpr const char* kMarkers[] = {"RUNTIME", "COMPILATION", "DEPENDENCY", "DATABASE"};

// The first marker (read from the class, in order) that occurs in `text`; null when none does.
py::object first_marker(py::handle cls, py::handle text) {
    for (const char* name : kMarkers) {
        py::object marker = cls.attr(name);
        if (text.attr("__contains__")(marker).cast<bool>()) return marker;
    }
    return {};
}

void body(py::dict g) {
    py::object typing = py::module_::import("typing");
    g["Optional"] = typing.attr("Optional");
    g["get_text_after"] = import_from("zolvane.cli.utils.strings", "get_text_after");

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str"), bool_t = builtins.attr("bool");
    py::object optional_str = g["Optional"][str_t];

    ClassBuilder cls(g, "DBTError");
    cls.set("RUNTIME", py::str("Runtime Error"));
    cls.set("COMPILATION", py::str("Compilation Error"));
    cls.set("DEPENDENCY", py::str("Dependency Error"));
    cls.set("DATABASE", py::str("Database Error"));

    cls.classmethod("has_dbt_error", {arg("cls"), arg_ann("text", optional_str)},
        [](Args& a) -> py::object {
            if (!truthy(a[1])) return py::bool_(false);
            return py::bool_(static_cast<bool>(first_marker(a[0], a[1])));
        },
        {.return_annotation = bool_t});

    cls.classmethod("extract_dbt_error", {arg("cls"), arg_ann("text", optional_str)},
        [g](Args& a) -> py::object {
            if (!truthy(a[1])) return py::none();
            py::object marker = first_marker(a[0], a[1]);
            if (!marker) return py::none();
            return global(g, "get_text_after")(a[1], marker).attr("strip")();
        },
        {.return_annotation = optional_str});

    // A failed run whose error text dbt wrote to stdout gets that text moved to stderr.
    cls.classmethod("adj_dbt_output",
        {arg("cls"), arg_ann("success", bool_t), arg_ann("stdout", str_t), arg_ann("stderr", str_t)},
        [](Args& a) -> py::object {
            py::handle cls = a[0];
            py::dict envelope;
            envelope["success"] = a[1];
            if (!truthy(a[1]) && !truthy(a[3]) && truthy(cls.attr("has_dbt_error")(a[2]))) {
                envelope["stdout"] = py::str("");
                envelope["stderr"] = cls.attr("extract_dbt_error")(a[2]);
            } else {
                envelope["stdout"] = a[2];
                envelope["stderr"] = a[3];
            }
            return envelope;
        });

    cls.finish();
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.errors", zv::body);
