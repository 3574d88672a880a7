// The schema objects of a call's models, assembled from the catalog's tables normalized once, and the catalog's
// spellings of the column names the schema folds.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// sqlglot normalizes every table and column name of a schema mapping when it builds its schema object, and each
// model's filtered schema repeats the tables of its upstream models. While a SchemaCache lives on a thread, each
// table's normalized form is computed once and the per-model schema object is assembled from those forms: the
// same object sqlglot would build from the filtered mapping, without parsing the same names again for every model.
class SchemaCache {
public:
    // `spellings`: replaced relation name -> {folded column name: the catalog's name} for the names that folding
    // changed (read_project_sql), or None.
    SchemaCache(py::handle schema_replaced, py::handle dialect, py::handle spellings);
    ~SchemaCache();
    SchemaCache(const SchemaCache&) = delete;
    SchemaCache& operator=(const SchemaCache&) = delete;

    // The schema object for a filtered mapping taken from `schema_replaced`.
    static py::object schema_for(py::handle filtered, py::handle schema_replaced, py::handle dialect);

    // The spellings of the cache of `schema_replaced` on this thread, or None (no such cache: names stay folded).
    static py::object spellings_for(py::handle schema_replaced);

    // `keys` of `schema`, in the schema's order: by the positions a cache of that schema keeps (counted once),
    // else by a walk over the schema.
    static std::vector<py::object> in_schema_order(std::vector<py::object> keys, const py::dict& schema);

private:
    py::object assemble(py::handle filtered);
    py::tuple normalized_table(py::handle table, const py::dict& columns);

    // Per thread: calls on two threads may start and end in any order, while on one thread they nest.
    static inline thread_local SchemaCache* active_ = nullptr;
    SchemaCache* previous_ = nullptr;
    py::object source_, dialect_, spellings_, probe_;
    py::dict tables_;  // table -> (normalized table, normalized columns, the columns mapping it was made from)
    py::dict positions_;  // table -> its position in the schema, once asked for
};

}  // namespace zv::lineage
