// zolvane.cli.preview.download: reads dbt source tables from BigQuery into pandas DataFrames, whole or cut down to
// about a row limit (a table sample for a small share of a large table, a limit clause otherwise).
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"

#include <vector>

namespace zv {
namespace {

const char* const kRegions[] = {"region-us", "region-eu"};

py::str quoted(py::handle identifier) { return py::str("`{}`").format(identifier); }

// One source table: the three parts of its relation name.
struct Relation {
    py::object project_id, dataset_id, table_id;
    py::str full_name() const {
        return py::str("{}.{}.{}").format(quoted(project_id), quoted(dataset_id), quoted(table_id));
    }
};

Relation relation_of(py::object proj, py::handle id) {
    py::object relation_name = proj.attr("get_relation_name")(id);
    if (!truthy(relation_name))
        raise(PyExc_ValueError, py::str("Could not get relation name for node ") + py::str(id));
    std::vector<py::object> parts = unpack(relation_name.attr("replace")("`", "").attr("split")("."), 3);
    return {parts[0], parts[1], parts[2]};
}

// Row counts of every table of the sources' projects, from the storage statistics of the two regions queried:
// one query per project and region, whatever the number of sources.
py::object storage_row_counts(py::dict g, py::object client, const std::vector<Relation>& relations) {
    py::list projects;
    for (const Relation& r : relations)
        if (!projects.contains(r.project_id)) projects.append(r.project_id);
    py::list frames;
    for (py::handle project : projects) {
        for (const char* region : kRegions) {
            py::str query = py::str(
                "select project_id, table_schema as dataset_id, table_name as table_id, total_rows from "
                "{}.{}.INFORMATION_SCHEMA.TABLE_STORAGE").format(quoted(project), quoted(py::str(region)));
            py::object frame = client.attr("query")(query).attr("to_dataframe")();
            // pandas warns of (and will change) its typing of columns concatenated from empty frames.
            if (py::len(frame) > 0) frames.append(frame);
        }
    }
    if (frames.empty()) return py::none();
    return global(g, "pd").attr("concat")(frames);
}

// The recorded row count of one table, or None when the statistics hold none for it.
py::object recorded_rows(py::object rows_df, const Relation& r) {
    if (rows_df.is_none()) return py::none();
    py::object mask = rows_df["project_id"].attr("eq")(r.project_id) &
                      rows_df["dataset_id"].attr("eq")(r.dataset_id) & rows_df["table_id"].attr("eq")(r.table_id);
    py::object counts = rows_df.attr("loc")[py::make_tuple(mask, "total_rows")].attr("dropna")();
    if (py::len(counts) == 0) return py::none();
    return builtin("int")(counts.attr("iloc")[py::int_(0)]);
}

// The clause that cuts the read down: empty for a whole table, else a table sample or a limit.
py::str read_clause(py::handle limit, py::handle max_sampling_percent, py::handle tbl_rows, bool is_view) {
    if (!truthy(limit)) return py::str("");
    // The statistics count no views, nor tables outside the regions queried: a view is read up to the limit,
    // such a table whole, as is an empty one.
    if (tbl_rows.is_none()) return is_view ? py::str("limit ") + py::str(limit) : py::str("");
    if (!truthy(tbl_rows)) return py::str("");
    py::object fraction = limit / tbl_rows;
    if (fraction >= py::int_(1)) return py::str("");
    if (truthy(max_sampling_percent) && fraction < max_sampling_percent && !is_view) {
        py::object adjusted_percent = builtin("round")(fraction * py::int_(100), 9);
        return py::str("TABLESAMPLE SYSTEM (") + py::str(adjusted_percent) + py::str(" PERCENT)");
    }
    return py::str("limit ") + py::str(limit);
}

void body(py::dict g) {
    g["pd"] = py::module_::import("pandas");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"List", "Optional", "Tuple"}) g[name] = typing.attr(name);
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");

    py::object str_t = builtin("str");
    py::object list_t = g["List"], tuple_t = g["Tuple"];
    py::object result_t = tuple_t[py::make_tuple(list_t[g["pd"].attr("DataFrame")],
                                                 list_t[tuple_t[py::make_tuple(str_t, str_t, str_t)]])];

    def(g, "download",
        {arg_ann("proj", g["DBTProject"]), arg_ann("source_ids", g["Optional"][list_t[str_t]], py::none()),
         arg_ann("limit", g["Optional"][builtin("int")], py::none()),
         arg_ann("max_sampling_percent", builtin("float"), py::float_(0.2))},
        [g](Args& a) -> py::object {
            py::object proj = a[0], source_ids = a[1], limit = a[2], max_sampling_percent = a[3];
            if (!truthy(source_ids)) {
                proj.attr("mount_manifest")();
                source_ids = py::list(proj.attr("manifest")["sources"].attr("keys")());
            }
            py::list dfs, relations;
            if (!py::object(proj.attr("dialect")).equal(py::str("bigquery"))) return py::make_tuple(dfs, relations);

            py::object bigquery = py::module_::import("google.cloud.bigquery");
            proj.attr("get_dbt_connection")();
            py::object client = proj.attr("connection").attr("handle");

            std::vector<Relation> sources;
            for (py::handle id : source_ids) sources.push_back(relation_of(proj, id));
            py::object rows_df = truthy(limit) ? storage_row_counts(g, client, sources) : py::none();

            for (const Relation& r : sources) {
                py::object tbl_rows = truthy(limit) ? recorded_rows(rows_df, r) : py::none();
                py::object table_ref =
                    bigquery.attr("DatasetReference")(r.project_id, r.dataset_id).attr("table")(r.table_id);
                py::object table = client.attr("get_table")(table_ref);
                bool is_view = py::object(table.attr("table_type")).equal(py::str("VIEW"));
                py::str clause = read_clause(limit, max_sampling_percent, tbl_rows, is_view);
                py::object df;
                if (py::len(clause) == 0 && !is_view) {
                    df = client.attr("list_rows")(table).attr("to_dataframe")();
                } else {
                    py::str query = py::str("select * from ") + r.full_name() + py::str(" ") + clause;
                    df = client.attr("query")(query).attr("to_dataframe")();
                }
                dfs.append(df);
                relations.append(py::make_tuple(r.project_id, r.dataset_id, r.table_id));
            }
            return py::make_tuple(dfs, relations);
        },
        {.return_annotation = result_t});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.preview.download", zv::body);
