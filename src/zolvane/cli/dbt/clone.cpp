// zolvane.cli.dbt.clone: production tables cloned into a clone schema (views rebuilt there by dbt), run SQL
// rendered under the clone schema, and run costs estimated per model by validating its run SQL.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/dbt/arguments/identifiers.hpp"
#include "zolvane/cli/dbt/arguments/node_selectors.hpp"

#include <string>
#include <vector>

namespace zv {
namespace {

bool is(py::handle value, const char* text) { return py::reinterpret_borrow<py::object>(value).equal(py::str(text)); }

py::tuple triple(py::handle out, py::handle err, bool success) { return py::make_tuple(out, err, py::bool_(success)); }

// A BigQuery project id, always written between backticks, may hold hyphens too.
const char* const kBigQueryProject = "[A-Za-z0-9_-]+";

// The refusal of the first name that is not a plain identifier, or a null object when all are.
py::object refusal(py::dict g, const std::vector<std::pair<const char*, py::object>>& names, py::handle dialect) {
    for (const auto& [role, value] : names) {
        bool bigquery_project = std::string(role) == "production database" && is(dialect, "bigquery");
        if (!dbt::matches_identifier(g, value, bigquery_project ? kBigQueryProject : dbt::kPlainIdentifier))
            return py::str("Refused to clone: the {} {!r} is {}").format(role, value, dbt::kPlainIdentifierRule);
    }
    return {};
}

// A three-part name: backticked parts on BigQuery, bare ones elsewhere.
py::str qualified(py::handle dialect, py::handle a, py::handle b, py::handle c) {
    if (is(dialect, "bigquery")) return py::str("`{}`.`{}`.`{}`").format(a, b, c);
    return py::str("{}.{}.{}").format(a, b, c);
}

struct CloneEntry {
    py::dict fields;   // node_id, fqtn_original, fqtn_clone, type, enabled
    bool cloned;       // gets a CLONE line
    bool view_model;   // rebuilt by dbt in the clone schema
};

CloneEntry clone_entry(py::object proj, py::handle node_id, py::handle prod_db, py::handle prod_schema,
                       py::handle clone_schema) {
    py::object node = proj.attr("manifest")["nodes"][node_id];
    py::object config = node["config"];
    py::object dialect = proj.attr("dialect");
    // The table is found under its relation name: the alias when the model has one.
    py::object relation = node.attr("get")("alias");
    if (!truthy(relation)) relation = node["name"];
    CloneEntry entry;
    entry.fields["node_id"] = node_id;
    entry.fields["fqtn_original"] = qualified(dialect, prod_db, prod_schema, relation);
    entry.fields["fqtn_clone"] = qualified(dialect, node["database"], clone_schema, relation);
    entry.fields["type"] = config["materialized"];
    entry.fields["enabled"] = config["enabled"];
    bool is_view = is(config["materialized"], "view");
    // Tests and ephemeral models have no table in the warehouse.
    bool has_table = !is(node.attr("get")("resource_type"), "test") && !is(config["materialized"], "ephemeral");
    entry.cloned = !is_view && truthy(config["enabled"]) && has_table;
    entry.view_model = is_view && is(node.attr("get")("resource_type"), "model");
    return entry;
}

py::str macro_contents(py::object proj, const std::vector<CloneEntry>& entries, py::handle prod_db,
                       py::handle prod_schema, py::handle clone_schema, bool dry_run) {
    py::str sql("");
    auto add = [&sql](py::object text) { sql = py::str(sql + text); };
    add(py::str("USE DATABASE ") + py::str(proj.attr("db")) + py::str("\n"));
    add(py::str("{% set schemas_stmt %}\n"));
    add(py::str("CREATE SCHEMA IF NOT EXISTS ") + py::str(clone_schema) + py::str("\n"));
    add(py::str("{% endset %}\n"));
    add(py::str("{% set clone_stmt %}\n"));
    bool cloning = false;
    if (is(proj.attr("dialect"), "snowflake")) {
        add(py::str("CREATE OR REPLACE SCHEMA {} CLONE {}.{};\n").format(clone_schema, prod_db, prod_schema));
        cloning = true;
    } else {
        for (const CloneEntry& e : entries) {
            if (!e.cloned) continue;
            add(py::str("CREATE OR REPLACE TABLE {} CLONE {};\n").format(e.fields["fqtn_clone"],
                                                                         e.fields["fqtn_original"]));
            cloning = true;
        }
    }
    add(py::str("{% endset %}\n"));
    const char* action = dry_run ? "log" : "run_query";
    const char* extra = dry_run ? ", info=true" : "";
    add(py::str("{{% do {}(schemas_stmt{}) %}}\n").format(action, extra));
    // Warehouses refuse an empty statement: without a table to clone there is nothing to send.
    if (cloning) add(py::str("{{% do {}(clone_stmt{}) %}}\n").format(action, extra));
    return sql;
}

void body(py::dict g) {
    g["re"] = py::module_::import("re");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"List", "Optional", "Tuple"}) g[name] = typing.attr(name);
    g["DBTError"] = import_from("zolvane.cli.dbt.errors", "DBTError");
    g["execute_macro"] = import_from("zolvane.cli.dbt.macros", "execute_macro");
    g["BASIC_MACRO_TEMPLATE"] = import_from("zolvane.cli.dbt.templates", "BASIC_MACRO_TEMPLATE");
    g["get_validation_parallel"] = import_from("zolvane.cli.preview.validate", "get_validation_parallel");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");

    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object node_ids_t = g["Optional"][g["List"][str_t]];
    py::object with_clone_schema = g["DBTProject"].attr("set_schema_temporarily")("clone_schema");
    const std::string module = "zolvane.cli.dbt.clone";

    py::object create_clone = make_function(
        module, "create_clone",
        {arg_ann("proj", g["DBTProject"]), arg_ann("prod_db", str_t), arg_ann("prod_schema", str_t),
         arg_ann("clone_schema", str_t), arg_ann("node_ids", node_ids_t, py::none()),
         arg("successor_depth", py::int_(0)), arg("predecessor_depth", py::int_(0)), arg("dry_run", py::bool_(false))},
        [g](Args& a) -> py::object {
            py::object proj = a[0], prod_db = a[1], prod_schema = a[2], clone_schema = a[3];
            bool dry_run = truthy(a[7]);
            py::object refused = refusal(g, {{"production database", prod_db}, {"production schema", prod_schema},
                                             {"clone schema", clone_schema}}, proj.attr("dialect"));
            if (refused) return triple(py::str(""), refused, false);

            proj.attr("mount_manifest")();
            proj.attr("get_db")();
            std::vector<CloneEntry> entries;
            for (py::handle id : proj.attr("get_node_list")(a[4], a[6], a[5]))
                entries.push_back(clone_entry(proj, id, prod_db, prod_schema, clone_schema));

            // Looked up and made in the order Python evaluates a call.
            py::object execute_macro = global(g, "execute_macro");
            py::object macro_template = global(g, "BASIC_MACRO_TEMPLATE");
            py::object contents = macro_contents(proj, entries, prod_db, prod_schema, clone_schema, dry_run);
            std::vector<py::object> ran =
                unpack(execute_macro(proj, "production_clone", "production_clone", macro_template, contents), 4);
            py::object out = ran[0], err = ran[1];
            // dbt's own verdict counts, and so does an error heading in its output.
            if (!truthy(ran[2]) || truthy(global(g, "DBTError").attr("has_dbt_error")(out)))
                return triple(out, err, false);
            // A dry run only shows the statements: the views are not rebuilt either.
            if (dry_run) return triple(out, err, true);

            py::list command;
            command.append("run");
            command.append("-s");
            for (const CloneEntry& e : entries)
                if (e.view_model) command.append(cli::node_selector(e.fields["node_id"]));
            if (py::len(command) == 2) return triple(out, py::str(""), true);
            std::vector<py::object> rebuilt = unpack(proj.attr("run_dbt_command")(command), 3);
            return py::make_tuple(rebuilt[0] + py::str("\n\n") + out, rebuilt[1], rebuilt[2]);
        });
    g["create_clone"] = with_clone_schema(create_clone);

    py::object generate = make_function(
        module, "generate_cloned_run_sql_files",
        {arg_ann("proj", g["DBTProject"]), arg_ann("clone_schema", str_t), arg_ann("node_ids", node_ids_t, py::none())},
        [g](Args& a) -> py::object {
            py::object refused = refusal(g, {{"clone schema", a[1]}}, a[0].attr("dialect"));
            if (refused) return triple(py::str(""), refused, false);
            return a[0].attr("generate_run_sql_files")(a[2]);
        },
        {.return_annotation = g["Tuple"][py::make_tuple(str_t, str_t, bool_t)]});
    g["generate_cloned_run_sql_files"] = with_clone_schema(generate);

    def(g, "get_run_costs",
        {arg("proj"), arg("node_ids", py::none()), arg("successor_depth", py::int_(0)),
         arg("predecessor_depth", py::int_(0)), arg("clone_schema", py::none())},
        [g](Args& a) -> py::object {
            py::object proj = a[0];
            // Every node of the manifest when no ids are given, so the manifest must be there.
            proj.attr("mount_manifest")();
            py::object node_list = proj.attr("get_node_list")(a[1], a[3], a[2]);
            py::list run_sql;
            for (py::handle id : node_list)
                run_sql.append(proj.attr("get_compiled_sql")(id, py::arg("get_run_sql") = true));
            return global(g, "get_validation_parallel")(proj, node_list, run_sql)["stdout"];
        });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.clone", zv::body);
