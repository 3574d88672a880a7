// zolvane.cli.dbt.utils: dropping a schema of the warehouse, with everything in it, through a generated macro.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/dbt/arguments/identifiers.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["re"] = py::module_::import("re");
    g["Tuple"] = import_from("typing", "Tuple");
    g["execute_macro"] = import_from("zolvane.cli.dbt.macros", "execute_macro");
    g["BASIC_MACRO_TEMPLATE"] = import_from("zolvane.cli.dbt.templates", "BASIC_MACRO_TEMPLATE");
    g["DBTError"] = import_from("zolvane.cli.dbt.errors", "DBTError");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");

    py::object str_t = builtin("str"), bool_t = builtin("bool");

    def(g, "delete_schema",
        {arg_ann("proj", g["DBTProject"]), arg_ann("schema", str_t), arg_ann("dry_run", bool_t, py::bool_(false))},
        [g](Args& a) -> py::object {
            py::object proj = a[0], schema = a[1];
            if (!dbt::matches_identifier(g, schema)) {
                py::str refusal("Refused to drop schema {!r}: {}");
                return py::make_tuple(py::str(""), refusal.format(schema, dbt::kPlainIdentifierRule), py::bool_(false));
            }
            py::object macro_contents = py::str("{% set delete_stmt %}\n") + py::str("DROP SCHEMA IF EXISTS ") +
                                        schema + py::str(" CASCADE;\n") + py::str("{% endset %}\n") +
                                        py::str(truthy(a[2]) ? "{% do log(delete_stmt, info=true) %}\n"
                                                             : "{% do run_query(delete_stmt) %}\n");
            std::vector<py::object> run = unpack(
                global(g, "execute_macro")(proj, "delete_schema", "delete_schema", global(g, "BASIC_MACRO_TEMPLATE"),
                                           macro_contents),
                4);
            py::object out = run[0];
            // dbt's own verdict counts (its flag is already false when it wrote to stderr), and so does an error
            // heading in its output; what dbt says is in its output, the second value stays empty.
            bool success = truthy(run[2]) && !truthy(global(g, "DBTError").attr("has_dbt_error")(out));
            return py::make_tuple(out, py::str(""), py::bool_(success));
        },
        {.return_annotation = g["Tuple"][py::make_tuple(str_t, str_t, bool_t)]});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.utils", zv::body);
