// zolvane.cli.lib.errors: the record of a failure that concerns one dbt node, with the SQL it concerned.
#include "support/enums.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

// The methods look up build_sqlglot_context and format_jinja_sql in g only when called, so those
// can be defined after the class.
void body(py::dict g) {
    py::object typing = py::module_::import("typing");
    g["json"] = py::module_::import("json");
    g["dataclass"] = import_from("dataclasses", "dataclass");
    g["Enum"] = import_from("enum", "Enum");
    g["Callable"] = typing.attr("Callable");
    g["Optional"] = typing.attr("Optional");
    g["Sequence"] = typing.attr("Sequence");
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str"), bool_t = builtins.attr("bool"), dict_t = builtins.attr("dict");
    // The annotation of func_rules; of each rule only its __name__ is read.
    py::object rules_t = g["Sequence"][g["Callable"]];

    // Each member's value is the error type's name as text, e.g. PARSE_ERROR has "ParseError";
    // to_dict reports that value.
    py::object error_type = str_enum(g, "ZolvaneErrorType",
                                     {{"FILE_NOT_FOUND", "FileNotFoundError"},
                                      {"DATABASE_ERROR", "DatabaseError"},
                                      {"OPTIMIZE_ERROR", "OptimizeError"},
                                      {"PARSE_ERROR", "ParseError"},
                                      {"CYCLE_ERROR", "CycleError"},
                                      {"NO_CONTENTS_ERROR", "NoContentsError"},
                                      {"MISCELLANEOUS_ERROR", "MiscellaneousError"}});

    // A plain record: the dataclass machinery gives it its constructor, equality and field list.
    ClassBuilder cls(g, "ZolvaneCliError");
    py::dict fields;
    fields["node_id"] = str_t;
    fields["type"] = error_type;
    fields["msg"] = g["Optional"][str_t];
    fields["dialect"] = g["DBTDialect"];
    fields["context"] = g["Optional"][dict_t];
    cls.set("__annotations__", fields);
    // A class default makes context the one field with a default, so it can be left out; it comes
    // last among the annotations, as dataclass requires of defaulted fields.
    cls.set("context", py::none());

    cls.method("attach_context",
        {arg("self"), arg_ann("sql", str_t), arg_ann("func_rules", rules_t), arg_ann("format_sql", bool_t, py::bool_(false))},
        [g](Args& a) -> py::object {
            // Built first, so a failed build leaves the earlier context in place.
            py::object context = global(g, "build_sqlglot_context")(a[1], a[2], a[3]);
            a[0].attr("context") = context;
            return py::none();
        });

    cls.method("to_dict", {arg("self")}, [](Args& a) -> py::object {
        py::handle self = a[0];
        py::dict out;
        out["node_id"] = self.attr("node_id");
        // The type is given as its text value, while dialect is passed as it stands.
        out["type"] = self.attr("type").attr("value");
        out["msg"] = self.attr("msg");
        out["dialect"] = self.attr("dialect");
        out["context"] = self.attr("context");
        return out;
    }, {.return_annotation = dict_t});

    // dataclass does not overwrite a __repr__ the class already defines, so this one, the text of
    // to_dict, is kept.
    cls.method("__repr__", {arg("self")}, [](Args& a) -> py::object { return py::str(a[0].attr("to_dict")()); },
               {.return_annotation = str_t});

    // dataclass reads the annotations into an __init__ of node_id, type, msg, dialect and
    // context=None, and an __eq__ over those fields.
    g["ZolvaneCliError"] = global(g, "dataclass")(cls.finish());

    def(g, "build_sqlglot_context",
        {arg_ann("sql", str_t), arg_ann("func_rules", rules_t), arg_ann("format_sql", bool_t, py::bool_(false))},
        [g](Args& a) -> py::object {
            // Blank lines go; every kept line stays exactly as written.
            py::list kept;
            for (py::handle line : a[0].attr("splitlines")())
                if (truthy(line.attr("strip")())) kept.append(line);
            // E.g. "select 1\n\n  from t\n" becomes "select 1\n  from t": the blank line goes and
            // the indent stays.
            py::object sql = py::str("\n").attr("join")(kept);
            if (truthy(a[2])) sql = global(g, "format_jinja_sql")(sql);

            py::list names;
            for (py::handle rule : a[1]) names.append(rule.attr("__name__"));
            // json.dumps of the names f and g gives ["f", "g"]; with the quotes dropped that is
            // [f, g].
            py::object rules = global(g, "json").attr("dumps")(names).attr("replace")("\"", "");

            py::dict context;
            context["sql"] = sql;
            context["adj_rules"] = rules;
            return context;
        },
        {.return_annotation = dict_t});

    def(g, "format_jinja_sql", {arg_ann("sql", str_t)},
        [](Args& a) -> py::object {
            // Loaded here, not at import: contexts built without formatting never need the formatter.
            py::object format_string = import_from("sqlfmt.api", "format_string");
            py::object mode = import_from("sqlfmt.api", "Mode")();
            py::object sqlfmt_error = import_from("sqlfmt.exception", "SqlfmtError");
            try {
                return format_string(a[0], mode);
            } catch (py::error_already_set& e) {
                // A text sqlfmt cannot format comes back unchanged; any other error propagates.
                if (e.matches(sqlfmt_error)) return a[0];
                throw;
            }
        },
        {.return_annotation = str_t});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.lib.errors", zv::body);
