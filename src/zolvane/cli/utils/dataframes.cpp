// zolvane.cli.utils.dataframes: pandas tables as one line of HTML with line breaks inside cells kept.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["pd"] = py::module_::import("pandas");

    def(g, "fix_multiline_df_cells", {arg_ann("df", g["pd"].attr("DataFrame")), arg("html", py::bool_(false))},
        [](Args& a) -> py::object {
            // The pattern is the regex `\n`, which matches a newline in cell text. It becomes
            // `<br>` when html is true, and `<br />` otherwise. The frame is changed in place.
            py::str replacement = truthy(a[1]) ? "<br>" : "<br />";
            a[0].attr("replace")(py::str("\\n"), replacement, py::arg("regex") = true, py::arg("inplace") = true);
            return py::none();
        });

    def(g, "generate_html_table", {arg("df"), arg("index", py::bool_(false))}, [g](Args& a) -> py::object {
        global(g, "fix_multiline_df_cells")(a[0], py::arg("html") = true);
        // With escape=false, the inserted `<br>` tags stay markup. Missing values show as a space.
        py::object html = a[0].attr("to_html")(py::arg("na_rep") = " ", py::arg("border") = 0,
                                               py::arg("index") = a[1], py::arg("escape") = false);
        py::list stripped;
        // Lines are stripped and then joined with nothing, giving a single line of HTML.
        for (py::handle line : html.attr("splitlines")()) stripped.append(line.attr("strip")());
        return py::str("").attr("join")(stripped);
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.dataframes", zv::body);
