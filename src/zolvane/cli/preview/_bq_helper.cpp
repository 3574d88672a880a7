// zolvane.cli.preview._bq_helper: BigQuery requests made through the client that the dbt adapter's connection
// holds, for the preview features.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Dict", "List", "Optional", "Tuple"}) g[name] = typing.attr(name);

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");

    // The client's error texts describe the failed request up to "prettyPrint=false: " and add details after a
    // blank line; the message lies in between.
    def(g, "bq_error_parse", {arg_ann("error", builtins.attr("Exception"))}, [](Args& a) -> py::object {
        py::object first_paragraph = py::str(a[0]).attr("split")("\n\n")[py::int_(0)];
        return first_paragraph.attr("split")("prettyPrint=false: ")[py::int_(-1)];
    }, {.return_annotation = str_t});

    py::object records_t = g["Optional"][g["List"][g["Dict"][py::make_tuple(str_t, str_t)]]];
    def(g, "bq_describe", {arg_ann("proj", g["DBTProject"]), arg_ann("relation_name", str_t)},
        [g](Args& a) -> py::object {
            py::object proj = a[0];
            proj.attr("get_dbt_connection")();
            try {
                py::object name = a[1].attr("replace")("`", "");
                py::object table = proj.attr("connection").attr("handle").attr("get_table")(name);
                py::list records;
                for (py::handle field : table.attr("schema")) {
                    py::dict record;
                    record["name"] = field.attr("name");
                    record["type"] = field.attr("field_type");
                    records.append(record);
                }
                return py::make_tuple(py::str(""), records);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return py::make_tuple(global(g, "bq_error_parse")(e.value()), py::none());
            }
        },
        {.return_annotation = g["Tuple"][py::make_tuple(str_t, records_t)]});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview._bq_helper", zv::body);
