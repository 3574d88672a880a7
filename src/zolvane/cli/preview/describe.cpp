// zolvane.cli.preview.describe: the columns of dbt nodes as the warehouse has them, node by node or in worker
// processes, optionally written into dbt's catalog.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/envelope.hpp"
#include "zolvane/cli/preview/model_runs/parallel.hpp"
#include "zolvane/cli/preview/model_runs/records.hpp"
#include "zolvane/cli/preview/statements.hpp"
#include "zolvane/cli/project/held_database.hpp"
#include "zolvane/cli/project/unknown_nodes.hpp"
#include "zolvane/cli/whole_files/catalog_lock.hpp"

#include <functional>

namespace zv {
namespace {

py::object typing(const char* name) { return py::module_::import("typing").attr(name); }

py::str text(const char* s) { return py::str(s); }

// A text inside a single-quoted SQL string literal.
py::object sql_quoted(py::handle part) { return text("'") + part.attr("replace")("'", "''") + text("'"); }

// How one dialect lists a relation's columns: the query, and the keys of the name and the type in its rows.
struct ColumnQuery {
    const char* dialect;
    std::function<py::object(py::object relation_name)> query;
    const char* name_key;
    const char* type_key;
};

py::object describe_table(py::object relation_name) { return text("DESCRIBE TABLE ") + relation_name + text("\n"); }

// PostgreSQL has no DESCRIBE: its catalog views are read for the schema and table of the quoted three-part name,
// in the table's column order.
py::object postgres_columns(py::object relation_name) {
    py::object parts = relation_name.attr("replace")("\"", "").attr("split")(".");
    return text("SELECT * FROM information_schema.columns WHERE table_schema = ") + sql_quoted(parts[py::int_(1)]) +
           text(" AND table_name = ") + sql_quoted(parts[py::int_(2)]) + text(" ORDER BY ordinal_position\n");
}

const ColumnQuery kColumnQueries[] = {
    {"snowflake", describe_table, "name", "type"},
    {"databricks", describe_table, "col_name", "data_type"},
    {"duckdb", describe_table, "column_name", "column_type"},
    {"redshift", [](py::object r) { return text("SHOW COLUMNS FROM TABLE ") + r + text("\n"); }, "column_name",
     "data_type"},
    {"postgres", postgres_columns, "column_name", "data_type"},
};

// Databricks follows the column list with sections of its own (partitioning, clustering), each opened by a row
// whose name is empty or starts with "#"; nothing from there on is a column.
bool ends_column_list(const ColumnQuery& q, py::handle row) {
    if (std::string(q.dialect) != "databricks") return false;
    py::object name = row[py::str(q.name_key)];
    return !truthy(name) || truthy(name.attr("startswith")("#"));
}

// Why a node has no columns when the manifest, parsed again, still gives it no relation.
py::object relation_not_found(py::handle node_id) {
    return text("Can't find relation ") + node_id + text(" in manifest after compiling.");
}

// `lookup()` on the project's manifest, run again after one parse when `complete` finds the manifest lacking (a
// model added since the last parse).
py::object look_up_parsing_once(py::handle proj, const std::function<py::object()>& lookup,
                                const std::function<bool(py::handle)>& complete) {
    proj.attr("mount_manifest")();
    py::object found = lookup();
    if (complete(found)) return found;
    proj.attr("mount_manifest")(py::arg("force_run") = true, py::arg("force_read") = true);
    return lookup();
}

void define_describe_output(py::dict g) {
    py::object str_t = builtin("str");
    py::object optional = typing("Optional"), list_t = typing("List");
    preview::define_record(g, "DescribeOutput",
                           {{"errors", optional[list_t[g["ZolvaneCliError"]]]},
                            {"column_dict", optional[list_t[typing("Dict")[py::make_tuple(str_t, str_t)]]]}},
                           preview::Annotated::OnInit, builtin("dict"));
}

void define_lookup(py::dict g) {
    py::object str_t = builtin("str");
    py::object columns_t = typing("Optional")[typing("List")[typing("Dict")[py::make_tuple(str_t, str_t)]]];
    py::object lookup_t = builtin("tuple")[py::make_tuple(str_t, columns_t)];

    def(g, "get_columns_dialect", {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t)},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_id = a[1];
            py::object relation_name = look_up_parsing_once(
                proj, [&] { return proj.attr("get_relation_name")(node_id); },
                [](py::handle found) { return !found.is_none(); });
            if (relation_name.is_none()) return py::make_tuple(relation_not_found(node_id), py::none());

            py::object dialect = proj.attr("dialect");
            if (dialect.equal(text("bigquery"))) return global(g, "bq_describe")(proj, relation_name);
            for (const ColumnQuery& q : kColumnQueries) {
                if (!dialect.equal(text(q.dialect))) continue;
                py::object contents = q.query(relation_name);
                std::vector<py::object> ran =
                    unpack(preview::run_rows_macro(g, proj, "describe", contents, proj.attr("target_path"), "test"), 2);
                py::object out = ran[0], saved = ran[1];
                if (!truthy(saved)) return py::make_tuple(out, py::none());
                py::list records;
                for (py::handle row : global(g, "json").attr("loads")(saved)) {
                    if (ends_column_list(q, row)) break;
                    py::dict record;
                    record["name"] = row[py::str(q.name_key)];
                    record["type"] = row[py::str(q.type_key)];
                    records.append(record);
                }
                return py::make_tuple(out, records);
            }
            py::object name = py::getattr(dialect, "value", dialect);
            return py::make_tuple(text("Describing columns is not supported for the dialect ") + py::str(name),
                                  py::none());
        },
        {.return_annotation = lookup_t});

    def(g, "process_describe_output",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t), arg_ann("output", lookup_t)},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_id = a[1];
            std::vector<py::object> output = unpack(a[2], 2);
            py::object out = output[0], columns = output[1];
            if (!columns.is_none() && py::len(columns) > 0)
                return global(g, "DescribeOutput")(py::none(), columns);

            py::object kinds = global(g, "ZolvaneErrorType");
            py::object kind = kinds.attr("DATABASE_ERROR"), message;
            if (truthy(out) && truthy(out.attr("__contains__")("Database Error"))) {
                message = global(g, "get_text_after")(out, "Database Error").attr("strip")();
            } else if (!columns.is_none()) {
                message = text("No columns found for ") + node_id + text(" in database.");
            } else {
                kind = kinds.attr("FILE_NOT_FOUND");
                message = truthy(out) ? out : py::object(text(""));
            }
            message = cli::told_held_database(message);  // DuckDB's refusal, deep in dbt's output, told plainly
            py::list errors;
            errors.append(global(g, "ZolvaneCliError")(node_id, kind, message, proj.attr("dialect")));
            return global(g, "DescribeOutput")(errors, py::none());
        },
        {.return_annotation = g["DescribeOutput"]});

    def(g, "describe", {arg_ann("proj", g["DBTProject"]), arg_ann("node_id", str_t)}, [g](Args& a) -> py::object {
        py::object output = global(g, "get_columns_dialect")(a[0], a[1]);
        return global(g, "process_describe_output")(a[0], a[1], output);
    }, {.return_annotation = g["DescribeOutput"]});
}

// Compiles, with deferral, the first manifest node that is not selected, so that the manifest the lookups read
// is the one a deferred compile leaves. Returns the failure envelope, or None when the compile worked.
py::object compile_with_deferral(py::handle proj, py::handle node_ids, py::handle defer) {
    proj.attr("mount_manifest")();
    py::object node_to_compile;
    for (py::handle key : proj.attr("manifest")[py::str("nodes")]) {
        if (!truthy(node_ids.attr("__contains__")(key))) {
            node_to_compile = py::reinterpret_borrow<py::object>(key);
            break;
        }
    }
    if (!node_to_compile) raise(PyExc_Exception, "All nodes selected, use dbt docs generate instead");
    py::list one;
    one.append(node_to_compile);
    std::vector<py::object> run =
        unpack(proj.attr("dbt_compile")(one, py::arg("update_manifest") = true, py::arg("defer") = defer), 3);
    if (truthy(run[2])) return py::none();
    return cli::envelope(py::bool_(false), run[0], run[1]);
}

// The type dbt's catalog gives a relation of this materialization.
py::str relation_type(py::handle manifest_node) {
    py::object materialized = manifest_node.attr("get")("config", py::dict()).attr("get")("materialized");
    if (materialized.equal(text("view"))) return text("VIEW");
    if (materialized.equal(text("materialized_view"))) return text("MATERIALIZED VIEW");
    return text("BASE TABLE");
}

// The catalog entry of a relation that the last `dbt docs generate` did not document (a model built since), in
// the shape dbt gives one: the relation as the manifest names it (its owner unknown), the columns found, and no
// statistics.
py::dict catalog_entry(py::handle node_id, py::handle manifest_node, py::handle columns) {
    py::dict metadata;
    metadata["type"] = relation_type(manifest_node);
    metadata["schema"] = manifest_node["schema"];
    py::object alias = manifest_node.attr("get")("alias");
    metadata["name"] = truthy(alias) ? alias : py::object(manifest_node["name"]);
    metadata["database"] = manifest_node.attr("get")("database");
    metadata["comment"] = py::none();
    metadata["owner"] = py::none();
    py::dict has_stats;
    has_stats["id"] = text("has_stats");
    has_stats["label"] = text("Has Stats?");
    has_stats["value"] = py::bool_(false);
    has_stats["include"] = py::bool_(false);
    has_stats["description"] = text("Indicates whether there are statistics for this table");
    py::dict stats;
    stats["has_stats"] = has_stats;
    py::dict entry;
    entry["metadata"] = metadata;
    entry["columns"] = columns;
    entry["stats"] = stats;
    entry["unique_id"] = node_id;
    return entry;
}

// Writes the columns found into the catalog: each described node's "columns" entry is replaced whole, and a node
// the catalog does not document gets an entry of its own (sources under "sources", as dbt files them); nodes
// without columns keep theirs. The catalog is neither read nor written when no node has columns. Another command
// may have rewritten the file since this one loaded it, so it is read again, changed and written back under the
// catalog's lock, which the caller holds from before it read the warehouse.
void update_catalog(py::handle proj, py::handle node_ids, py::handle results) {
    py::dict to_save;
    Py_ssize_t i = 0;
    for (py::handle record : results) {
        py::object node_id = node_ids[py::int_(i++)];
        if (record.is_none() || !py::hasattr(record, "column_dict")) continue;
        py::object columns = record.attr("column_dict");
        if (!truthy(columns)) continue;
        py::dict entries;
        Py_ssize_t index = 0;
        for (py::handle column : columns) {
            py::dict entry;
            entry["type"] = column[py::str("type")];
            entry["index"] = py::int_(index++);
            entry["name"] = column[py::str("name")];
            entry["comment"] = py::none();
            entries[column[py::str("name")]] = entry;
        }
        to_save[node_id] = entries;
    }
    bool any = false;
    for (auto item : to_save) any = any || truthy(item.second);
    if (!any) return;
    proj.attr("mount_catalog")(py::arg("force_read") = true);
    py::object catalog = proj.attr("catalog");
    py::object manifest_sources = proj.attr("manifest").attr("get")("sources", py::dict());
    for (auto [node_id, entries] : to_save) {
        bool source = manifest_sources.contains(node_id);
        py::object section = catalog[text(source ? "sources" : "nodes")];
        if (section.contains(node_id)) {
            section[node_id][py::str("columns")] = entries;
            continue;
        }
        py::object manifest_node = proj.attr("manifest")[text(source ? "sources" : "nodes")][node_id];
        section[node_id] = catalog_entry(node_id, manifest_node, entries);
    }
    proj.attr("save_catalog")();
}

// One record per node id, in order: ids the manifest does not know, even after one parse for all of them (a
// model added since the last one), get the record `describe` would give them, without a dbt run each; the others
// are described, over workers when there are several.
py::list describe_known(py::dict g, py::object proj, py::handle node_ids) {
    py::set unknown(look_up_parsing_once(
        proj, [&] { return py::object(cli::unknown_node_ids(proj, node_ids)); },
        [](py::handle missing) { return py::len(missing) == 0; }));
    py::list known;
    for (py::handle id : node_ids)
        if (!unknown.contains(id)) known.append(id);
    py::list described = preview::map_per_model(proj, known, [g] { return global(g, "describe"); });

    py::list results;
    size_t next = 0;
    for (py::handle id : node_ids) {
        if (!unknown.contains(id)) {
            results.append(described[next++]);
            continue;
        }
        py::tuple lookup = py::make_tuple(relation_not_found(id), py::none());
        results.append(global(g, "process_describe_output")(proj, id, lookup));
    }
    return results;
}

void define_describe_parallel(py::dict g) {
    py::object str_t = builtin("str");
    py::object result_t = typing("Dict")[py::make_tuple(str_t, typing("Any"))];
    def(g, "describe_parallel",
        {arg_ann("proj", g["DBTProject"]), arg_ann("node_ids", typing("List")[str_t]),
         arg_ann("update", builtin("bool"), py::bool_(false)), arg("defer", py::bool_(false))},
        [g](Args& a) -> py::object {
            py::object proj = a[0], node_ids = a[1];
            if (truthy(a[3])) {
                py::object failure = compile_with_deferral(proj, node_ids, a[3]);
                if (!failure.is_none()) return failure;
            }

            if (!truthy(a[2])) return preview::records_envelope(describe_known(g, proj, node_ids));
            // The catalog's lock is held from before the warehouse is read: a catalog another command writes
            // meanwhile is older than what this one finds, and never newer than what it writes.
            return cli::with_catalog_written(proj, [&] {
                py::list results = describe_known(g, proj, node_ids);
                if (py::len(results) > 0) update_catalog(proj, node_ids, results);
                return preview::records_envelope(results);
            });
        },
        {.return_annotation = result_t});
}

void body(py::dict g) {
    g["json"] = py::module_::import("json");
    g["generate_and_execute_macro"] = import_from("zolvane.cli.dbt.macros", "generate_and_execute_macro");
    g["QUERY_PREVIEW_TEMPLATE"] = import_from("zolvane.cli.dbt.templates", "QUERY_PREVIEW_TEMPLATE");
    g["ZolvaneCliError"] = import_from("zolvane.cli.lib.errors", "ZolvaneCliError");
    g["ZolvaneErrorType"] = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType");
    g["bq_describe"] = import_from("zolvane.cli.preview._bq_helper", "bq_describe");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["get_text_after"] = import_from("zolvane.cli.utils.strings", "get_text_after");

    define_describe_output(g);
    define_lookup(g);
    define_describe_parallel(g);
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview.describe", zv::body);
