// The names of a model's own output columns. An output is named as the SQL names it, but one the SQL leaves for
// the warehouse to name (sqlglot says `_col_N` or a name of its own) is the catalog's column at the same position,
// named exactly as the catalog writes it. The catalog is taken as current only when it lists as many columns as
// the SQL gives and every name the SQL gives stands at its position there; else the catalog or the table it lists
// is older than the SQL and its positions say nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "zolvane/cli/lineage/walk/model_scopes.hpp"

namespace zv::lineage {
namespace py = pybind11;

class ModelOutputs {
public:
    // `model_name`: the model's replaced relation name; `snapshot`: whether the model is a dbt snapshot, whose
    // table holds dbt's columns besides those of its SQL.
    ModelOutputs(ModelScopes& scopes, py::handle model_name, bool snapshot)
        : scopes_(scopes), model_name_(model_name), snapshot_(snapshot) {}

    struct Name {
        py::str qualified;  // the model's name, a dot and the column's
        bool from_catalog;  // written as the catalog writes it
    };
    // The name of the output at `position` of the model's root scope.
    Name name(size_t position);

    // Once an output was named, how the catalog and the SQL differ, else null: (columns the catalog lists, columns
    // the SQL gives) when their numbers differ; (position, the catalog's name there, the SQL's) when a name the
    // SQL gives is not the catalog's at its position.
    const py::object& stale_catalog() const { return stale_catalog_; }

private:
    void name_all();
    py::object listed_columns() const;
    bool warehouse_named(py::handle projection, int s, bool marks, size_t depth = 0);

    ModelScopes& scopes_;
    py::handle model_name_;
    bool snapshot_;
    py::object names_;  // a list of the output names; null until needed
    std::vector<bool> from_catalog_;  // per output: named by the catalog
    py::object stale_catalog_;
};

// Whether a dbt node id is a snapshot's.
bool snapshot_id(py::handle node_id);

}  // namespace zv::lineage
