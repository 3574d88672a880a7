// zolvane.cli.preview.query: the first rows of a model's result, read by a generated macro from its compiled SQL
// wrapped in a limited select, for one model or many (in worker processes).
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/preview/model_runs/parallel.hpp"
#include "zolvane/cli/preview/model_runs/records.hpp"
#include "zolvane/cli/preview/statements.hpp"

namespace zv {
namespace {

// get_preview returns this text as its failure message, and process_preview_output compares
// against it to tell a missing SQL file apart from a dbt or other failure.
const char* const kNoCompiledSql = "Could not get compiled sql for model";

void define_preview_output(py::dict g) {
    py::object optional = g["Optional"];
    preview::define_record(g, "PreviewOutput",
                           {{"errors", optional[g["List"][g["ZolvaneCliError"]]]},
                            {"preview", optional[builtin("str")]}},
                           preview::Annotated::OnClass, g["Dict"][py::make_tuple(builtin("str"), g["Any"])]);
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Tuple"}) g[name] = typing.attr(name);
    g["DBTError"] = import_from("zolvane.cli.dbt.errors", "DBTError");
    g["generate_and_execute_macro"] = import_from("zolvane.cli.dbt.macros", "generate_and_execute_macro");
    g["QUERY_PREVIEW_TEMPLATE"] = import_from("zolvane.cli.dbt.templates", "QUERY_PREVIEW_TEMPLATE");
    g["ZolvaneCliError"] = import_from("zolvane.cli.lib.errors", "ZolvaneCliError");
    g["ZolvaneErrorType"] = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["indent_sql"] = import_from("zolvane.cli.utils.strings", "indent_sql");

    py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool");
    py::object optional = g["Optional"];
    py::object opt_str = optional[str_t];
    py::object outcome_t = g["Tuple"][py::make_tuple(opt_str, opt_str)];

    // This must run after the imports above, because the record's annotations read Optional, List,
    // ZolvaneCliError and Dict from g. The return annotations below also look up PreviewOutput
    // there.
    define_preview_output(g);

    def(g, "get_preview",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t), arg_ann("compiled_sql", opt_str, py::none()),
         arg_ann("limit", optional[int_t], py::int_(100))},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_id = a[1], compiled_sql = a[2], limit = a[3];
            // A missing or empty compiled_sql argument falls back to the project's compiled SQL
            // for the node.
            if (!truthy(compiled_sql)) compiled_sql = proj.attr("get_compiled_sql")(node_id);
            // An empty file has nothing to preview either.
            if (!truthy(compiled_sql)) return py::make_tuple(kNoCompiledSql, py::none());
            // The limit is written into the statement: only a whole number may stand there.
            py::object whole_number = py::module_::import("operator").attr("index");
            py::str closing = limit.is_none() ? py::str(") as qp \n")
                                              : py::str(") as qp limit {}\n").format(whole_number(limit));
            // The statement is "select * from (", then the indented compiled SQL, then a line
            // break, then the closing alias and optional limit.
            py::str statement = preview::wrap_sql(g, "select * from (\n", compiled_sql, closing);
            // The rows' JSON is saved in the directory that holds the manifest file.
            py::object save_path = global(g, "os").attr("path").attr("dirname")(proj.attr("manifest_path"));
            // The result is (dbt output, rows' JSON or None), which is the outcome pair that
            // process_preview_output takes.
            return preview::run_rows_macro(g, proj, "preview", preview::jinja_literal(statement), save_path, "preview");
        },
        {.return_annotation = outcome_t});

    def(g, "process_preview_output",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t), arg_ann("output", outcome_t)},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_id = a[1];
            // A non-None second element means the macro saved rows, so it counts as success
            // whatever the message says.
            std::vector<py::object> output = unpack(a[2], 2);
            py::object message = output[0], saved = output[1];
            py::object preview_output = global(g, "PreviewOutput");
            if (!saved.is_none()) return preview_output(py::arg("errors") = py::none(), py::arg("preview") = saved);

            py::object kinds = global(g, "ZolvaneErrorType"), dbt_error = global(g, "DBTError");
            py::object kind, msg;
            // The missing-SQL check comes first because it matches one exact message. Only the
            // other messages are tested for a dbt error, whose text is then cut down by
            // extract_dbt_error; everything else is kept whole as a miscellaneous error.
            if (message.equal(py::str(kNoCompiledSql))) {
                kind = kinds.attr("FILE_NOT_FOUND");
                msg = message;
            } else if (truthy(dbt_error.attr("has_dbt_error")(message))) {
                kind = kinds.attr("DATABASE_ERROR");
                msg = dbt_error.attr("extract_dbt_error")(message);
            } else {
                kind = kinds.attr("MISCELLANEOUS_ERROR");
                msg = message;
            }
            py::object error = global(g, "ZolvaneCliError")(node_id, py::arg("type") = kind, py::arg("msg") = msg,
                                                            py::arg("dialect") = proj.attr("dialect"));
            py::list errors;
            errors.append(error);
            return preview_output(py::arg("errors") = errors, py::arg("preview") = py::none());
        },
        {.return_annotation = g["PreviewOutput"]});

    def(g, "query_preview",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t), arg_ann("compiled_sql", opt_str, py::none()),
         arg_ann("limit", optional[int_t], py::int_(100))},
        [g](Args& a) -> py::object {
            // Both functions are looked up in g at call time, so rebinding either name in the
            // module changes what query_preview runs.
            py::object output = global(g, "get_preview")(a[0], a[1], a[2], a[3]);
            return global(g, "process_preview_output")(a[0], a[1], output);
        },
        {.return_annotation = g["PreviewOutput"]});

    def(g, "query_preview_parallel",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_ids", g["List"][str_t]),
         arg_ann("compiled_sql_list", optional[g["List"][opt_str]], py::none()),
         arg_ann("limit", optional[int_t], py::int_(100)), arg_ann("recompile", bool_t, py::bool_(false)),
         arg_ann("defer", bool_t, py::bool_(false))},
        [g](Args& a) -> py::object {
            // limit is the only extra argument, so each work item is (node_id, sql, limit) and
            // query_preview receives proj, node_id, compiled_sql and limit positionally in that
            // order.
            return preview::run_per_model(a[0], a[1], a[2], py::make_tuple(a[3]), a[4], a[5],
                                          [g] { return global(g, "query_preview"); });
        },
        {.return_annotation = g["Dict"][py::make_tuple(str_t, g["Any"])]});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview.query", zv::body);
