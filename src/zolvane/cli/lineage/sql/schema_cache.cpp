/*
 * Builds the sqlglot schema object for each model's filtered mapping, reusing each table's
 * normalized names while a SchemaCache is active on the thread. The constructor makes itself the
 * thread's active cache and the destructor restores the one before it, so caches nest by scope.
 * The static entry points use the active cache only when the caller's `schema_replaced` (and
 * dialect) are the very objects it was built from; otherwise they build from the mapping directly.
 * `tables_` and `positions_` fill lazily and live as long as the cache.
 */
#include "zolvane/cli/lineage/sql/schema_cache.hpp"

#include <algorithm>
#include <utility>

namespace zv::lineage {

SchemaCache::SchemaCache(py::handle schema_replaced, py::handle dialect, py::handle spellings)
    : source_(py::reinterpret_borrow<py::object>(schema_replaced)),
      dialect_(py::reinterpret_borrow<py::object>(dialect)),
      spellings_(py::reinterpret_borrow<py::object>(spellings)) {
    // Keeping the outer cache lets a nested cache hand it back when it ends.
    previous_ = active_;
    active_ = this;
}

SchemaCache::~SchemaCache() { active_ = previous_; }

py::object SchemaCache::schema_for(py::handle filtered, py::handle schema_replaced, py::handle dialect) {
    SchemaCache* cache = active_;
    if (cache && cache->source_.is(schema_replaced) && cache->dialect_.is(dialect)) {
        // A null result means the mapping is not the plain form, so it falls through to sqlglot's
        // own handling.
        if (py::object schema = cache->assemble(filtered)) return schema;
    }
    // A relation the catalog lists without columns is one whose columns are unknown, as in the assembled schema
    // (sqlglot refuses a table without columns).
    py::object described = py::reinterpret_borrow<py::object>(filtered);
    // A mapping that is not a dict goes to sqlglot unchanged.
    if (PyDict_Check(filtered.ptr())) {
        py::dict kept;
        for (auto [table, columns] : py::reinterpret_borrow<py::dict>(filtered))
            if (!PyDict_Check(columns.ptr()) || PyDict_GET_SIZE(columns.ptr()) > 0) kept[table] = columns;
        described = kept;
    }
    return py::module_::import("sqlglot.schema").attr("ensure_schema")(described, py::arg("dialect") = dialect);
}

py::object SchemaCache::spellings_for(py::handle schema_replaced) {
    SchemaCache* cache = active_;
    return cache && cache->source_.is(schema_replaced) ? cache->spellings_ : py::none();
}

std::vector<py::object> SchemaCache::in_schema_order(std::vector<py::object> keys, const py::dict& schema) {
    // Zero or one key needs no ordering and is returned as given.
    if (keys.size() < 2) return keys;
    SchemaCache* cache = active_;
    if (!cache || !cache->source_.is(schema)) {
        py::set wanted;
        for (auto& key : keys) wanted.add(key);
        std::vector<py::object> ordered;
        for (auto item : schema)
            if (wanted.contains(item.first)) ordered.push_back(py::reinterpret_borrow<py::object>(item.first));
        return ordered;
    }
    // Positions are counted on the first call and reused after, e.g. schema {a, b, c} gives a: 0,
    // b: 1, c: 2, so keys [c, a] sort to [a, c].
    if (cache->positions_.empty()) {
        size_t position = 0;
        for (auto item : schema) cache->positions_[item.first] = py::int_(position++);
    }
    std::vector<std::pair<size_t, py::object>> at;
    // Each key must be a table of the schema to have a position.
    for (auto& key : keys) at.emplace_back(py::cast<size_t>(cache->positions_[key]), std::move(key));
    std::sort(at.begin(), at.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<py::object> ordered;
    for (auto& [position, key] : at) ordered.push_back(std::move(key));
    return ordered;
}

// Null when the mapping is not the plain {table: {column: type}} form; sqlglot then judges it itself.
py::object SchemaCache::assemble(py::handle filtered) {
    py::object mapping_schema = py::module_::import("sqlglot.schema").attr("MappingSchema");
    // An empty schema used only for its name normalization, made once per cache.
    if (!probe_) probe_ = mapping_schema(py::arg("dialect") = dialect_);
    py::dict normalized;
    for (auto [table, columns] : py::reinterpret_borrow<py::dict>(filtered)) {
        if (!py::isinstance<py::dict>(columns)) return {};
        py::dict cols = py::reinterpret_borrow<py::dict>(columns);
        if (cols.empty()) continue;  // a table without columns leaves no entry
        // A nested mapping as a column's value means the tables sit one level deeper than {table:
        // {column: type}}.
        if (py::isinstance<py::dict>((*cols.begin()).second)) return {};
        py::tuple entry = normalized_table(table, cols);
        py::object key = entry[0];
        // Tables that normalize to one name share an entry; their columns are merged, later ones
        // overwriting.
        if (!normalized.contains(key)) normalized[key] = py::dict();
        normalized[key].attr("update")(entry[1]);
    }
    py::object schema = mapping_schema(normalized, py::arg("dialect") = dialect_, py::arg("normalize") = false);
    // Built with `normalize` off so the stored names are not folded again; turning it on
    // afterwards folds the names queries look up.
    schema.attr("normalize") = true;  // names are looked up as from a normalizing schema
    return schema;
}

py::tuple SchemaCache::normalized_table(py::handle table, const py::dict& columns) {
    PyObject* hit = PyDict_GetItemWithError(tables_.ptr(), table.ptr());
    if (!hit && PyErr_Occurred()) throw py::error_already_set();
    if (hit) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(hit);
        // The stored entry is reused only when it was made from this very columns dict.
        if (py::object(entry[2]).is(columns)) return entry;
    }
    py::object name_of = probe_.attr("_normalize_name");
    py::dict normalized_columns;
    for (auto [column, type] : columns) normalized_columns[name_of(column)] = type;
    py::tuple entry = py::make_tuple(name_of(table, py::arg("is_table") = true), normalized_columns, columns);
    tables_[table] = entry;
    return entry;
}

}  // namespace zv::lineage
