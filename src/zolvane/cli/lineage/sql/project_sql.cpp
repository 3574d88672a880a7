#include "zolvane/cli/lineage/sql/project_sql.hpp"

#include <Python.h>

#include <string>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "support/unpacking.hpp"
#include "zolvane/cli/lineage/sql/search_path.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/project/artifact_shape.hpp"

namespace zv::lineage {

namespace {

// The file the project read its manifest or catalog from, which an error names; None for a project object that
// does not say (a stand-in of a caller).
py::object artifact_path(py::handle proj, const char* attr) { return py::getattr(proj, attr, py::none()); }

// The manifest's "nodes" entries, then its "sources" entries, as one mapping.
py::dict manifest_entries(py::handle proj) {
    py::object manifest = proj.attr("manifest"), path = artifact_path(proj, "manifest_path");
    py::dict merged = py::reinterpret_steal<py::dict>(PyDict_New());
    for (const char* section : {"nodes", "sources"})
        if (PyDict_Update(merged.ptr(), cli::artifact_section(path, manifest, section).ptr()) < 0)
            throw py::error_already_set();
    return merged;
}

// The manifest's nodes of a supported type that have a relation name, into `read.node_lookup`; their
// (node id, record) pairs in manifest order.
std::vector<std::pair<py::object, py::object>> manifest_relations(py::dict g, py::handle proj, ProjectNames& read) {
    py::object supported = global(g, "SUPPORTED_RESOURCE_TYPES");
    py::dict manifest_nodes = manifest_entries(proj);
    std::vector<std::pair<py::object, py::object>> records;
    for (auto [node_id, record] : manifest_nodes) {
        if (!supported.contains(record["resource_type"])) continue;
        py::object relation = proj.attr("get_relation_name")(node_id);
        if (relation.is_none()) continue;
        read.node_lookup[node_id] = relation;
        records.emplace_back(py::reinterpret_borrow<py::object>(node_id), py::reinterpret_borrow<py::object>(record));
    }
    return records;
}

// The catalog's columns of the relations read, by their replaced names (`read.schema_replaced`), and the names as
// the catalog spells them where folding changed them (`read.spellings`).
void read_catalog_schema(py::handle proj, ProjectNames& read, bool snowflake) {
    // Each distinct column name and type is kept as one object. They repeat across relations (a project of
    // 10,000 models has a quarter of a million columns but few distinct types), and pickle sends an object once
    // however often it recurs: workers receive a fraction of the texts, and this process keeps fewer.
    py::dict distinct;
    auto one = [&](py::object text) {
        PyObject* kept = PyDict_SetDefault(distinct.ptr(), text.ptr(), text.ptr());
        if (!kept) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(kept);
    };
    py::dict schema, spellings;
    py::object catalog = proj.attr("catalog"), path = artifact_path(proj, "catalog_path");
    auto read_record = [&](const char* section, py::handle id, py::handle record) {
        py::object unique_id = cli::entry_field(path, section, id, record, "unique_id");
        if (!read.node_lookup.contains(unique_id)) return;
        py::dict columns, spelled;
        for (auto [name, column] : py::dict(cli::entry_field(path, section, id, record, "columns"))) {
            py::str type = py::str(column["type"]);
            if (snowflake) {
                columns[one(str_upper(name))] = one(str_upper(type));
                continue;
            }
            py::object folded = str_lower(name);
            bool changed = !folded.is(name) && !folded.equal(name);
            folded = one(folded);
            columns[folded] = one(str_lower(type));
            if (changed) spelled[folded] = name;
        }
        py::object relation = read.node_lookup[unique_id];
        schema[relation] = columns;
        if (!spelled.empty()) spellings[relation] = spelled;
        else if (spellings.contains(relation)) spellings.attr("pop")(relation);  // a later record of that name
    };
    for (const char* section : {"nodes", "sources"})
        for (auto [id, record] : py::dict(cli::artifact_section(path, catalog, section))) read_record(section, id, record);
    for (auto [relation, columns] : schema) {
        py::object key = read.find_replace[relation];
        read.schema_replaced[snowflake ? str_upper(key) : str_lower(key)] = columns;
    }
    // DuckDB's name filters tell capitals apart: the names as the catalog spells them, where folding changed them.
    for (auto [relation, spelled] : spellings) read.spellings[str_lower(read.find_replace[relation])] = spelled;
}

}  // namespace

void name_relation_node(py::dict ids, py::handle name, py::handle node_id) {
    if (!ids.contains(name) || !utf8_bytes(node_id).starts_with("source.")) ids[name] = node_id;
}

ProjectNames read_project_names(py::dict g, py::handle proj, py::handle selection_result) {
    std::vector<py::object> selection = unpack(selection_result, 5);
    ProjectNames read;
    read.table_dag = selection[0];
    read.table_dag_with_parents = selection[1];
    // Sets for the membership tests of the manifest walk. Sources and seeds have no SQL of their own: the
    // whole graph (no selection) holds them too, and looking them up would only compile in vain and
    // report them as missing.
    py::set full_node_set, with_parents_set(selection[3]);
    for (auto id : selection[2]) {
        std::string text_id = utf8_bytes(id);
        if (!text_id.starts_with("source.") && !text_id.starts_with("seed.")) full_node_set.add(id);
    }

    std::vector<std::pair<py::object, py::object>> records = manifest_relations(g, proj, read);

    const std::string dialect_text = utf8_bytes(proj.attr("dialect").attr("value"));
    for (auto [node_id, relation] : read.node_lookup) {
        if (read.find_replace.contains(relation)) continue;
        py::object replaced = replaced_relation_name(dialect_text, relation);
        if (replaced) read.find_replace[relation] = replaced;
    }

    for (auto& [node_id, record] : records) {
        py::object unique_id = record["unique_id"];
        if (with_parents_set.contains(unique_id)) read.paths[node_id] = record["original_file_path"];
        if (full_node_set.contains(unique_id)) read.models.emplace_back(node_id, read.node_lookup[node_id]);
    }

    read_catalog_schema(proj, read, dialect_text == "snowflake");
    if (dialect_text == "duckdb") read.search_path = read_search_path(proj, records, read.node_lookup);

    for (auto [node_id, relation] : read.node_lookup) name_relation_node(read.node_lookup_inv, relation, node_id);
    read.dialect = proj.attr("dialect");
    return read;
}

py::object read_model_sql(py::handle proj, py::handle node_id, py::handle errors, py::handle recompile) {
    // A Python model's code is no SQL: its columns are the catalog's, and nothing upstream is known of them.
    py::object node = proj.attr("manifest")["nodes"].attr("get")(node_id);
    if (py::isinstance<py::dict>(node) && node.attr("get")("language").equal(py::str("python"))) {
        py::object kind = import_from("zolvane.cli.lib.errors", "ZolvaneErrorType").attr("MISCELLANEOUS_ERROR");
        errors.attr("append")(import_from("zolvane.cli.lib.errors", "ZolvaneCliError")(
            py::arg("node_id") = node_id, py::arg("type") = kind,
            py::arg("msg") = "Column lineage does not follow a Python model: its columns are listed as the catalog "
                             "has them, without upstream edges",
            py::arg("dialect") = proj.attr("dialect")));
        return py::none();
    }
    return proj.attr("get_compiled_sql")(node_id, py::arg("errors") = errors, py::arg("run_if_necessary") = recompile);
}

ProjectSql read_project_sql(py::dict g, py::handle proj, py::handle selection, py::handle recompile) {
    ProjectSql read{read_project_names(g, proj, selection)};
    py::list errors;
    read.errors = errors;
    for (auto& [node_id, relation] : read.models)
        read.compiled_sql[relation] = read_model_sql(proj, node_id, errors, recompile);
    return read;
}

}  // namespace zv::lineage
