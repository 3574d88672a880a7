// zolvane.cli.preview.validate: checks a model against its warehouse without running it: a dry-run job on
// BigQuery, an EXPLAIN of the compiled SQL run by a generated macro elsewhere; with the bytes it would scan and
// their cost where the warehouse tells them, and optionally the static check of the lineage preparation.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/preview/model_runs/parallel.hpp"
#include "zolvane/cli/preview/model_runs/records.hpp"
#include "zolvane/cli/preview/statements.hpp"

namespace zv {
namespace {

// Reported as a database error when the caller passed no SQL and the project had none for the
// node; checked before a missing result, so an absent query is never blamed on the warehouse.
const char* const kNoCompiledSql = "No compiled sql found.";
// Matched by exact equality against the first value of databricks' first EXPLAIN row, so the
// trailing space is part of the marker.
const char* const kPlanningError = "Error occurred during query planning: ";

// Compares by Python equality rather than identity, so any object equal to the given string
// matches, not only a str.
bool is(py::handle value, const char* text) { return py::reinterpret_borrow<py::object>(value).equal(py::str(text)); }

// All three fields are optional, so an output can carry errors alone, figures alone or nothing, as
// the branches of process_validation_dialect need.
void define_validation_output(py::dict g) {
    py::object optional = g["Optional"];
    preview::define_record(g, "ValidationOutput",
                           {{"errors", optional[g["List"][g["ZolvaneCliError"]]]},
                            {"bytes_processed", optional[builtin("int")]},
                            {"cost", optional[builtin("float")]}},
                           preview::Annotated::OnClass, g["Dict"][py::make_tuple(builtin("str"), g["Any"])]);
}

// process_validation_dialect starts from DATABASE_ERROR and a None message; only failed_run sets
// another kind, and a message that stays empty or None means the check passed.
struct Finding {
    const char* kind;  // a member name of ZolvaneErrorType
    py::object msg;    // None: nothing wrong
};

// What a run-operation that wrote no result tells: dbt's error text, on snowflake without its leading code. A run
// that wrote none and names no database error did not run the query either, which is no validation.
Finding failed_run(py::dict g, py::handle dialect, py::handle out) {
    py::object msg = global(g, "DBTError").attr("extract_dbt_error")(out);
    if (truthy(msg)) {
        msg = msg.attr("strip")();
        // Snowflake prefixes its text with a code: "100038 (22018): Numeric value 'abc' is not
        // recognized" is split once at the first ": ", leaving "Numeric value 'abc' is not
        // recognized".
        if (is(dialect, "snowflake") && truthy(msg.attr("__contains__")(": ")))
            msg = msg.attr("split")(": ", 1)[py::int_(1)];
    }
    if (truthy(msg)) return {"DATABASE_ERROR", msg};
    // With no database error found, dbt's whole output is kept as the reason, and a fixed sentence
    // only when that output is blank, so the error always has a message.
    py::object said = py::str(out).attr("strip")();
    return {"MISCELLANEOUS_ERROR",
            truthy(said) ? said : py::str("The validation query did not run and dbt reported no error")};
}

// The planning error that databricks reports inside a successful EXPLAIN, or None.
py::object databricks_planning_error(py::dict g, py::handle saved) {
    // The saved rows are a JSON list of row mappings; each row's values are read in column order.
    py::list rows = global(g, "json").attr("loads")(saved);
    if (rows.empty()) return py::none();
    py::list first_row(rows[0].attr("values")());
    if (first_row.empty() || !is(first_row[0], kPlanningError)) return py::none();
    // Once the first row holds the marker, the message is the first value of the second row.
    return py::list(rows[1].attr("values")())[0];
}

void body(py::dict g) {
    g["json"] = py::module_::import("json");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Dict", "List", "Optional", "Tuple"}) g[name] = typing.attr(name);
    g["DBTError"] = import_from("zolvane.cli.dbt.errors", "DBTError");
    g["generate_and_execute_macro"] = import_from("zolvane.cli.dbt.macros", "generate_and_execute_macro");
    g["QUERY_PREVIEW_TEMPLATE"] = import_from("zolvane.cli.dbt.templates", "QUERY_PREVIEW_TEMPLATE");
    g["ZolvaneCliError"] = import_from("zolvane.cli.lib.errors", "ZolvaneCliError");
    g["ZolvaneErrorType"] = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType");
    g["polyparse"] = import_from("zolvane.cli.lineage.parse", "polyparse");
    g["bq_dry_run"] = import_from("zolvane.cli.preview._bq_helper", "bq_dry_run");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["indent_sql"] = import_from("zolvane.cli.utils.strings", "indent_sql");

    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object optional = g["Optional"];
    py::object opt_str = optional[str_t];

    define_validation_output(g);
    py::object output_t = g["ValidationOutput"];

    def(g, "validate_dialect",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t), arg_ann("compiled_sql", opt_str, py::none())},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_id = a[1], compiled_sql = a[2];
            // An empty string counts as absent as well as None, so both fall back to the project's
            // compiled SQL.
            if (!truthy(compiled_sql)) compiled_sql = proj.attr("get_compiled_sql")(node_id);
            py::object dialect = proj.attr("dialect");
            // BigQuery's dry-run result travels whole in the first slot and the second stays None;
            // process_validation_dialect unpacks that first slot into message, bytes and cost.
            if (is(dialect, "bigquery"))
                return py::make_tuple(global(g, "bq_dry_run")(proj, compiled_sql), py::none(), compiled_sql);
            // Nothing to explain: no query is sent.
            if (!truthy(compiled_sql)) return py::make_tuple(py::str(""), py::none(), compiled_sql);
            // Snowflake is asked for a JSON plan because process_validation_dialect parses it for
            // GlobalStats.
            const char* opening = is(dialect, "snowflake") ? "EXPLAIN USING JSON (\n" : "EXPLAIN (\n";
            py::str statement = preview::wrap_sql(g, opening, compiled_sql, py::str(")\n"));
            py::object contents = preview::jinja_literal(statement);
            // The second item is None when the macro wrote no result; process_validation_dialect
            // treats that as a failed run.
            std::vector<py::object> ran =
                unpack(preview::run_rows_macro(g, proj, "validate", contents, proj.attr("target_path"), "test"), 2);
            return py::make_tuple(ran[0], ran[1], compiled_sql);
        },
        {.return_annotation = g["Tuple"][py::make_tuple(str_t, opt_str, opt_str)]});

    def(g, "process_validation_dialect",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t),
         arg_ann("output", g["Tuple"][py::make_tuple(g["Any"], opt_str, opt_str)])},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_id = a[1];
            std::vector<py::object> output = unpack(a[2], 3);
            py::object dialect = proj.attr("dialect");
            Finding finding{"DATABASE_ERROR", py::none()};
            // A reference to the member: it still names finding.msg after failed_run replaces the
            // whole finding, so the check at the end sees either kind of assignment.
            py::object &msg = finding.msg;
            py::object bytes_processed = py::none(), cost = py::none();
            // The order matters: BigQuery first, since its second slot is always None, then
            // missing SQL before a missing result, so the lack of a query is not reported as a
            // failed run.
            if (is(dialect, "bigquery")) {
                std::vector<py::object> dry_run = unpack(output[0], 3);
                msg = dry_run[0];
                bytes_processed = dry_run[1];
                cost = dry_run[2];
            } else if (!truthy(output[2])) {
                msg = py::str(kNoCompiledSql);
            } else if (output[1].is_none()) {
                finding = failed_run(g, dialect, output[0]);
            } else if (is(dialect, "snowflake")) {
                py::object json = global(g, "json");
                // Decoded twice: the saved rows are JSON, and the first row's "content" is itself
                // the JSON text of the plan.
                py::object plan = json.attr("loads")(json.attr("loads")(output[1])[py::int_(0)]["content"]);
                bytes_processed = plan["GlobalStats"]["bytesAssigned"];
                cost = preview::cost_of(bytes_processed);
            } else if (is(dialect, "databricks")) {
                // Any other dialect, and databricks without a planning error, leave msg None: a
                // success with no bytes or cost.
                msg = databricks_planning_error(g, output[1]);
            }
            if (!truthy(msg)) return global(g, "ValidationOutput")(py::none(), bytes_processed, cost);

            py::object error = global(g, "ZolvaneCliError")(
                node_id, global(g, "ZolvaneErrorType").attr(finding.kind), msg, dialect);
            // The SQL is attached unformatted, and only when there is SQL.
            if (truthy(output[2])) error.attr("attach_context")(output[2], py::tuple(), py::arg("format_sql") = false);
            py::list errors;
            errors.append(error);
            return global(g, "ValidationOutput")(errors, bytes_processed, cost);
        },
        {.return_annotation = output_t});

    def(g, "get_validation_dialect",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t), arg_ann("compiled_sql", opt_str, py::none())},
        [g](Args& a) -> py::object {
            py::object output = global(g, "validate_dialect")(a[0], a[1], a[2]);
            return global(g, "process_validation_dialect")(a[0], a[1], output);
        },
        {.return_annotation = output_t});

    def(g, "get_validation",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t), arg_ann("compiled_sql", opt_str, py::none())},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_id = a[1];
            py::object val_dialect = global(g, "get_validation_dialect")(proj, node_id, a[2]);
            // The lineage check runs only on a model whose warehouse check passed; a failing one
            // returns its own errors and figures.
            if (truthy(val_dialect.attr("errors"))) return val_dialect;
            py::list node_ids;
            node_ids.append(node_id);
            // Parses just this node, with depths 0 and 0; the sixth of the nine returned items
            // becomes the errors, while bytes and cost come from the warehouse check.
            py::object parsed = global(g, "polyparse")(proj, node_ids, 0, 0, py::arg("use_for_lineage") = true);
            return global(g, "ValidationOutput")(unpack(parsed, 9)[5], val_dialect.attr("bytes_processed"),
                                                 val_dialect.attr("cost"));
        },
        {.return_annotation = output_t});

    def(g, "get_validation_parallel",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_ids", g["List"][str_t]),
         arg_ann("compiled_sql_list", optional[g["List"][opt_str]], py::none()),
         arg_ann("recompile", bool_t, py::bool_(false)), arg_ann("only_check_database", bool_t, py::bool_(true)),
         arg_ann("defer", bool_t, py::bool_(false))},
        [g](Args& a) -> py::object {
            bool only_check_database = truthy(a[4]);
            // The callable picks the per-model check: by default only the warehouse check, and
            // with only_check_database false the warehouse check followed by the lineage check.
            return preview::run_per_model(a[0], a[1], a[2], py::tuple(), a[3], a[5], [g, only_check_database] {
                return global(g, only_check_database ? "get_validation_dialect" : "get_validation");
            });
        },
        {.return_annotation = g["Dict"][py::make_tuple(str_t, g["Any"])]});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview.validate", zv::body);
