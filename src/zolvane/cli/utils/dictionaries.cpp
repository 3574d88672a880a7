// zolvane.cli.utils.dictionaries: recursive merge of any number of mappings with deepmerge.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["always_merger"] = import_from("deepmerge", "always_merger");

    // Merged from the right: later mappings win, and every mapping but the last is changed in place.
    def(g, "merge_dicts", {star_args("dicts")}, [g](Args& a) -> py::object {
        py::tuple dicts = a[0];
        const size_t n = dicts.size();
        if (n == 0) return py::dict();
        py::object merged = dicts[n - 1];
        py::object merger = global(g, "always_merger");
        for (size_t i = n - 1; i-- > 0;) merged = merger.attr("merge")(dicts[i], merged);
        return merged;
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.dictionaries", zv::body);
