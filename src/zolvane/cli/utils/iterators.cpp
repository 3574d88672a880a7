// zolvane.cli.utils.iterators: small list and iterator helpers.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    py::object typing = py::module_::import("typing");
    g["itertools"] = py::module_::import("itertools");
    g["Iterator"] = typing.attr("Iterator");
    py::object builtins = py::module_::import("builtins");
    py::object list_t = builtins.attr("list"), str_t = builtins.attr("str"), bool_t = builtins.attr("bool");

    def(g, "get_values_after", {arg_ann("lst", list_t), arg_ann("text", str_t)},
        [](Args& a) -> py::object {
            py::list lst = a[0];
            for (size_t i = 0; i < lst.size(); ++i) {
                // `text in element`, with Python's rules (and its TypeError for a number).
                int found = PySequence_Contains(lst[i].ptr(), a[1].ptr());
                if (found < 0) throw py::error_already_set();
                if (found) return lst[py::slice(i + 1, lst.size(), 1)];
            }
            return py::list();
        },
        {.return_annotation = list_t});

    def(g, "has_multiple_elements", {arg_ann("iterator", g["Iterator"])},
        [g](Args& a) -> py::object {
            // Work on a tee'd copy, as the caller may keep using its own iterator.
            py::tuple pair = global(g, "itertools").attr("tee")(a[0]);
            py::iterator it = py::iter(pair[1]);
            if (it == py::iterator::sentinel()) return py::bool_(false);
            ++it;
            for (; it != py::iterator::sentinel(); ++it)
                if (truthy(*it)) return py::bool_(true);
            return py::bool_(false);
        },
        {.return_annotation = bool_t});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.iterators", zv::body);
