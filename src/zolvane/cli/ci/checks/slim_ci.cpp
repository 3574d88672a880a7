// zolvane.cli.ci.checks.slim_ci: the slim CI build of a pull request in its own schema, the test of its run
// results, and the Markdown report of those results that fits in one GitHub comment.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/dbt/arguments/identifiers.hpp"

#include <string>
#include <vector>

namespace zv {
namespace {

// Upper bound, in characters, for the report: the results table and each details section are
// measured against it, and the module exposes it as MAX_GITHUB_COMMENT_LENGTH.
constexpr long kMaxCommentLength = 65000;

// A fresh Python list of str built from C string literals, used for dbt command words and column
// names.
py::list words(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

// The list under "results" in the after project's run results; indexing raises KeyError when that
// key is absent.
py::object results_of(py::handle transition) { return transition.attr("after").attr("run_results")["results"]; }

// The two statuses counted as passing; any other status, such as "fail", "error" or "warn", is not
// a pass.
bool passed(py::handle status) { return status.equal(py::str("success")) || status.equal(py::str("pass")); }

// The report goes into GitHub's Markdown, which renders HTML: every text that comes from the run (messages,
// names, arguments, metadata) is escaped before it becomes a table cell or label. Nested values are shown as
// their text form, escaped the same way; numbers, flags and missing values stay as they are.
py::object escape_cell(py::dict g, py::handle value) {
    py::object escape = global(g, "html").attr("escape");
    if (py::isinstance<py::str>(value)) return escape(value);
    // Containers become their str form before escaping, e.g. ['a<b'] becomes
    // "[&#x27;a&lt;b&#x27;]", since html.escape also escapes quotes by default.
    if (py::isinstance<py::list>(value) || py::isinstance<py::dict>(value) || py::isinstance<py::tuple>(value))
        return escape(py::str(value));
    // Numbers, booleans and None come back unescaped, with their own type.
    return py::reinterpret_borrow<py::object>(value);
}

py::list escaped_records(py::dict g, py::handle records) {
    py::list out;
    for (py::handle record : records) {
        py::dict escaped;
        // py::dict on a record that is not a dict converts it as Python's dict() would, so each
        // record must be a mapping or a sequence of pairs; keys are escaped along with values.
        for (auto [key, value] : py::dict(py::reinterpret_borrow<py::object>(record)))
            escaped[escape_cell(g, key)] = escape_cell(g, value);
        out.append(escaped);
    }
    return out;
}

// One row per record, one column per key in the order keys first appear.
py::object records_table(py::dict g, py::handle records) {
    return global(g, "pd").attr("DataFrame").attr("from_records")(escaped_records(g, records));
}

// Maps a status to its emoji: success or pass gives the success emoji, fail or error gives the
// error emoji, and anything else, e.g. "skipped", gives the warning emoji.
py::object symbol_of(py::dict g, py::handle status) {
    if (passed(status)) return global(g, "SUCCESS_EMOJI");
    if (status.equal(py::str("fail")) || status.equal(py::str("error"))) return global(g, "ERROR_EMOJI");
    return global(g, "WARNING_EMOJI");
}

// The summary table's columns in display order; the first column, whose name is a blank, holds the
// status emoji.
py::list table_columns() { return words({" ", "status", "type", "name", "seconds", "message", "failures"}); }

py::object summary_table(py::dict g, py::handle transition, py::handle include) {
    py::object results = results_of(transition);
    if (py::len(results) == 0)  // nothing ran: the columns exist, the rows do not
        return global(g, "generate_html_table")(global(g, "pd").attr("DataFrame")(py::arg("columns") = table_columns()),
                                                py::arg("index") = false);
    py::dict renames;
    renames["execution_time"] = "seconds";
    renames["node_type"] = "type";
    // DataFrame.drop raises KeyError when any of the three dropped columns is missing, so every
    // result must carry timing, thread_id and adapter_response.
    py::object df = records_table(g, results)
                        .attr("drop")(py::arg("columns") = words({"timing", "thread_id", "adapter_response"}))
                        .attr("rename")(py::arg("columns") = renames);

    py::list types, names, seconds, symbols;
    // unique_id is split on dots: "model.shop.orders" gives type "model" and name "orders". An id
    // with fewer than three parts raises IndexError, and "model.shop.orders.v2" still gives
    // "orders".
    for (py::handle unique_id : df["unique_id"]) {
        py::list parts = unique_id.attr("split")(".");
        types.append(parts[0]);
        names.append(parts[2]);
    }
    py::object adjusted_round = global(g, "adjusted_round");
    for (py::handle value : df["seconds"]) seconds.append(adjusted_round(value));
    for (py::handle status : df["status"]) symbols.append(symbol_of(g, status));
    // New tables throughout (no assignment into a table): the renderer then edits a table of its own.
    py::dict computed;
    computed["type"] = types;
    computed["name"] = names;
    computed["seconds"] = seconds;
    computed[" "] = symbols;
    // assign replaces the renamed type column with the parsed one and adds the others. Indexing
    // with table_columns then orders the columns and drops the rest, and it raises KeyError when
    // status, message or failures is absent.
    df = df.attr("assign")(**computed)[table_columns()];
    // Keeps only rows whose emoji is in include, e.g. an include of the warning and error emojis
    // removes every passed row.
    df = df[df[" "].attr("isin")(include)];
    return global(g, "generate_html_table")(df, py::arg("index") = false);
}

// The arguments arrive in order as transition, key, name, tabular and cur_len.
py::object details_section(py::dict g, Args& a) {
    py::object transition = a[0], key = a[1], name = a[2], cur_len = a[4];
    py::object value = transition.attr("after").attr("run_results")[key];
    py::object body;
    // Tabular: a list of records becomes one row each; any other value is read as a mapping and
    // shown as a single value column indexed by its escaped keys.
    if (truthy(a[3])) {
        if (py::isinstance<py::list>(value)) {
            body = global(g, "generate_html_table")(records_table(g, value), py::arg("index") = false);
        } else {
            py::list labels, values;
            for (auto [k, v] : py::dict(value)) {
                labels.append(escape_cell(g, k));
                values.append(escape_cell(g, v));
            }
            py::dict column;
            column["value"] = values;
            py::object df = global(g, "pd").attr("DataFrame")(column, py::arg("index") = labels);
            body = global(g, "generate_html_table")(df, py::arg("index") = true);
        }
    } else {
        // Non-tabular output is json.dumps with indent 4 inside a yaml fence; json.dumps raises
        // TypeError for values it cannot encode.
        body = py::str("```yaml\n") + global(g, "json").attr("dumps")(value, py::arg("indent") = 4) + py::str("\n```");
    }
    // cur_len is the length of the comment so far: with cur_len 64000, a 2000-character body
    // passes 65000 and is replaced by FULL_TRUNCATE_MSG.
    if (cur_len + py::int_(py::len(body)) > py::int_(kMaxCommentLength)) body = global(g, "FULL_TRUNCATE_MSG");
    // A non-empty str name titles the section, otherwise the key does; capitalize upper-cases the
    // first letter and lower-cases the rest, so "run results" becomes "Run results".
    py::object title = (py::isinstance<py::str>(name) && truthy(name)) ? name : key;
    return py::str("<details><summary>") + title.attr("capitalize")() + py::str("</summary>\n") + body +
           py::str("</details>\n");
}

// The results section: the whole table if it fits, else without the passed rows, else only the failed rows,
// each thinned table followed by a notice; nothing when even the failed rows do not fit.
py::object results_section(py::dict g, py::handle transition) {
    // An empty result list returns before any table is built.
    if (py::len(results_of(transition)) == 0) return py::str("No nodes were selected to run.");
    py::list all = global(g, "ALL_EMOJIS");
    py::object notice =
        py::str("\n") + global(g, "TRUNCATE_NOTIFICATION_HELPER") + global(g, "PARTIAL_TRUNCATE_MSG");
    // Because ALL_EMOJIS is ordered success, warning, error, position 0 includes all three emojis,
    // position 1 drops the success rows and position 2 keeps only the error rows.
    for (size_t position = 0; position < 3; ++position) {
        py::list include;
        for (size_t i = position; i < all.size(); ++i) include.append(all[i]);
        py::object table = global(g, "get_slim_ci_summary_table")(transition, py::arg("include") = include);
        // The notice is appended before the length check, so it counts toward the limit.
        if (position > 0) table = table + notice;
        if (py::len(table) <= static_cast<size_t>(kMaxCommentLength)) return table;
    }
    py::object helper = global(g, "TRUNCATE_NOTIFICATION_HELPER");  // looked up first, as Python would
    return helper + global(g, "FULL_TRUNCATE_MSG");
}

// The emojis are HTML numeric character references, which GitHub's Markdown renders;
// results_section's thinning depends on the order of ALL_EMOJIS.
void define_constants(py::dict g) {
    g["SUCCESS_EMOJI"] = "&#9989;";
    g["WARNING_EMOJI"] = "&#128312;";
    g["ERROR_EMOJI"] = "&#10060;";
    g["ALL_EMOJIS"] = py::list(py::make_tuple(g["SUCCESS_EMOJI"], g["WARNING_EMOJI"], g["ERROR_EMOJI"]));
    g["MAX_GITHUB_COMMENT_LENGTH"] = kMaxCommentLength;
    g["FULL_TRUNCATE_MSG"] = "Not included due to GitHub's character limit.\n";
    g["PARTIAL_TRUNCATE_MSG"] = "Some portions not included due to GitHub's character limit.";
    // Opens a GitHub alert block quote, so the truncation message that follows it shows as an
    // important note.
    g["TRUNCATE_NOTIFICATION_HELPER"] = "> [!IMPORTANT]\n > ";
}

void define_run(py::dict g) {
    // These build the annotation Tuple[Union[str, Dict[str, Any]], str, bool] for run_slim_ci's
    // return.
    py::object str_t = builtin("str"), bool_t = builtin("bool"), typing = py::module_::import("typing");
    py::object mapping = typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))];
    py::object text_or_mapping = typing.attr("Union")[py::make_tuple(str_t, mapping)];
    py::object triple = typing.attr("Tuple")[py::make_tuple(text_or_mapping, str_t, bool_t)];
    std::string module = py::str(g["__name__"]);

    def(g, "run_slim_ci",
        {arg_ann("transition", g["DBTTransition"]), arg_ann("ci_schema", str_t), arg("retry", py::bool_(true))},
        [g, module](Args& a) -> py::object {
            py::object transition = a[0];
            // A None ci_schema skips the name check against the after project's dialect.
            if (!a[1].is_none()) {
                py::object refusal = dbt::schema_name_refusal(a[1], transition.attr("after").attr("dialect"));
                if (refusal) raise(py::handle(PyExc_ValueError), refusal);
            }
            // The schema patch finds the schema as the default of `run`'s own `ci_schema` parameter.
            py::object run = make_function(
                module, "run_slim_ci.<locals>.run",
                {arg_ann("after_project", global(g, "DBTProject")), arg("ci_schema", a[1])},
                closure([](Args& r, py::handle transition, py::handle retry) -> py::object {
                    // The order of precedence: dbt retry when the after project has earlier run
                    // results, its dbt1_6 flag is set and retry is on; else a deferred build of
                    // state:modified+ when the transition defers; else a full build. Every branch
                    // writes JSON.
                    py::object after = r[0], result;
                    if (py::hasattr(after, "run_results") && truthy(after.attr("dbt1_6")) && truthy(retry))
                        result = after.attr("run_dbt_command")(words({"retry"}), py::arg("write_json") = true);
                    else if (truthy(transition.attr("defer")))
                        result = after.attr("run_dbt_command")(words({"build", "-s", "state:modified+"}),
                                                               py::arg("write_json") = true, py::arg("defer") = true);
                    else
                        result = after.attr("run_dbt_command")(words({"build"}), py::arg("write_json") = true);
                    // The command's result must unpack into exactly three items, which are
                    // returned as a new tuple.
                    std::vector<py::object> t = unpack(result, 3);
                    return py::make_tuple(t[0], t[1], t[2]);
                }, transition, a[2]));
            // The patched run is called with only the after project, so its ci_schema always comes
            // from the default bound above.
            py::object patched = global(g, "DBTProject").attr("set_schema_temporarily")("ci_schema")(run);
            return patched(transition.attr("after"));
        },
        {.return_annotation = triple});

    def(g, "get_slim_ci_success", {arg_ann("transition", g["DBTTransition"])}, [](Args& a) -> py::object {
        // Every entry is examined before the answer is formed, so a malformed one fails the test.
        bool all_passed = true;
        // Statuses "success", "pass" and "warn" give False, since "warn" is not a pass; an entry
        // without "status" raises.
        for (py::handle result : results_of(a[0])) all_passed = passed(result["status"]) && all_passed;
        return py::bool_(all_passed);
    });
}

void define_report(py::dict g) {
    py::object str_t = builtin("str"), bool_t = builtin("bool"), int_t = builtin("int");
    py::object transition_t = g["DBTTransition"];

    def(g, "get_slim_ci_summary_table", {arg_ann("transition", transition_t), arg("include", g["ALL_EMOJIS"])},
        [g](Args& a) -> py::object { return summary_table(g, a[0], a[1]); });

    // cur_len defaults to 1e10, far past the limit, so a call that omits it always gets the
    // truncation message as its body.
    def(g, "slim_ci_details_helper",
        {arg_ann("transition", transition_t), arg_ann("key", str_t), arg_ann("name", g["Optional"][str_t], py::none()),
         arg_ann("tabular", bool_t, py::bool_(true)), arg_ann("cur_len", int_t, py::float_(1e10))},
        [g](Args& a) -> py::object { return details_section(g, a); });

    // `dbt_success` is the verdict of the dbt run itself: a run that failed is reported as failed even when
    // every node it recorded passed.
    def(g, "get_slim_ci_summary",
        {arg_ann("transition", transition_t), arg_ann("append_details", bool_t, py::bool_(true)),
         arg_ann("dbt_success", bool_t, py::bool_(true))},
        [g](Args& a) -> py::object {
            py::object transition = a[0];
            // Both conditions are evaluated, and get_slim_ci_success runs even when dbt_success is
            // false.
            bool success = truthy(global(g, "get_slim_ci_success")(transition)) && truthy(a[2]);
            py::object duration =
                global(g, "adjusted_round")(transition.attr("after").attr("run_results")["elapsed_time"], 1);
            py::object text = py::str(success ? "> [!Note]\n" : "> [!Warning]\n") + py::str("> - Run ") +
                              py::str(success ? "succeeded" : "failed") + py::str(" in ") + py::str(duration) +
                              py::str(" seconds\n\n") + py::str(" ### Summary\n");
            text = text + results_section(g, transition);
            if (truthy(a[1])) {
                text = text + py::str("\n\n ### Details\n");
                py::object details = global(g, "slim_ci_details_helper");
                // The sections appear in this order: metadata, titled by its key, then "arguments"
                // and "run results". Each gets the comment's length so far as cur_len, so a
                // section that would pass the limit is replaced while a later, smaller one may
                // still fit.
                const char* sections[][2] = {{"metadata", nullptr}, {"args", "arguments"}, {"results", "run results"}};
                for (auto& [key, name] : sections) {
                    py::object title = name ? py::object(py::str(name)) : py::object(py::none());
                    text = text + details(transition, key, title, py::arg("tabular") = true,
                                          py::arg("cur_len") = py::len(text));
                }
            }
            return text;
        },
        {.return_annotation = str_t});
}

void body(py::dict g) {
    g["html"] = py::module_::import("html");
    g["json"] = py::module_::import("json");
    g["Optional"] = import_from("typing", "Optional");
    g["pd"] = py::module_::import("pandas");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["DBTTransition"] = import_from("zolvane.cli.transition", "DBTTransition");
    g["generate_html_table"] = import_from("zolvane.cli.utils.dataframes", "generate_html_table");
    g["adjusted_round"] = import_from("zolvane.cli.utils.numbers", "adjusted_round");
    // The imports must come first, because DBTTransition, Optional and ALL_EMOJIS are read while
    // the functions are defined. define_constants must also precede define_report, whose include
    // default is ALL_EMOJIS.
    define_constants(g);
    define_run(g);
    define_report(g);
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.checks.slim_ci", zv::body);
