// zolvane.cli.preview._bq_helper: BigQuery dry runs and table schemas through the client that the dbt adapter's
// connection holds. A failed request comes back as its error text; only setting up the connection raises.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/preview/statements.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Dict", "List", "Optional", "Tuple"}) g[name] = typing.attr(name);
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    // List[Dict[str, str]]: the shape bq_describe returns, one {"name", "type"} mapping per
    // column.
    py::object records_t = g["List"][g["Dict"][py::make_tuple(str_t, str_t)]];

    // The client's text is "<request>?prettyPrint=false: <message>", then a blank line and details.
    def(g, "bq_error_parse", {arg_ann("error", builtins.attr("Exception"))}, [](Args& a) -> py::object {
        // Example: "<request>?prettyPrint=false: Table not found\n\nJob ID: x" keeps
        // "<request>?prettyPrint=false: Table not found", then returns "Table not found". Without
        // the marker, the whole first paragraph is returned.
        py::object first_paragraph = py::str(a[0]).attr("split")("\n\n")[py::int_(0)];
        return first_paragraph.attr("split")("prettyPrint=false: ")[py::int_(-1)];
    }, {.return_annotation = str_t});

    def(g, "bq_dry_run", {arg_ann("proj", g["DBTProject"]), arg_ann("query", g["Optional"][str_t])},
        [g](Args& a) -> py::object {
            py::object proj = a[0], query = a[1];
            // The connection is set up before the query is checked, and outside the try, so its
            // failure raises even for an empty query.
            proj.attr("get_dbt_connection")();
            py::object bigquery = py::module_::import("google.cloud.bigquery");
            if (!truthy(query)) return py::make_tuple("No compiled sql found.", py::none(), py::none());
            // A dry run only validates the query and estimates its bytes. With the cache off, a
            // cached result cannot report zero bytes.
            py::object job_config =
                bigquery.attr("QueryJobConfig")(py::arg("dry_run") = true, py::arg("use_query_cache") = false);
            try {
                py::object job = proj.attr("connection").attr("handle").attr("query")(
                    query, py::arg("job_config") = job_config);
                py::object bytes_processed = job.attr("total_bytes_processed");
                return py::make_tuple(py::none(), bytes_processed, preview::cost_of(bytes_processed));
            } catch (py::error_already_set& e) {
                // Only Exception subclasses become error text. A BaseException such as
                // KeyboardInterrupt propagates.
                if (!e.matches(PyExc_Exception)) throw;
                return py::make_tuple(global(g, "bq_error_parse")(e.value()), py::none(), py::none());
            }
        });

    def(g, "bq_describe", {arg_ann("proj", g["DBTProject"]), arg_ann("relation_name", str_t)},
        [g](Args& a) -> py::object {
            py::object proj = a[0], relation_name = a[1];
            proj.attr("get_dbt_connection")();
            try {
                // A backtick-quoted name such as `p`.`d`.`t` becomes p.d.t, the form get_table
                // accepts.
                py::object adj_relation_name = relation_name.attr("replace")("`", "");
                py::object table = proj.attr("connection").attr("handle").attr("get_table")(adj_relation_name);
                py::list records;
                // One record for each top-level field, in schema order. The subfields of a nested
                // field get no records of their own.
                for (py::handle field : table.attr("schema")) {
                    py::dict record;
                    record["name"] = field.attr("name");
                    record["type"] = field.attr("field_type");
                    records.append(record);
                }
                // Here success is the empty string, not None as in bq_dry_run.
                return py::make_tuple(py::str(""), records);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                return py::make_tuple(global(g, "bq_error_parse")(e.value()), py::none());
            }
        },
        {.return_annotation = g["Tuple"][py::make_tuple(str_t, g["Optional"][records_t])]});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview._bq_helper", zv::body);
