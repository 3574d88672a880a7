// What a column reference of a model's query stands for in the scope it is written in: a column of the project's
// relations, an output of another scope (by the name the warehouse gives it, or by its position under an alias's
// column list), a column a star left standing gives, a table function's output, a relation's whole row, or a
// column a PIVOT or UNPIVOT makes. Each is a node of the model's column graph (column_nodes.hpp), with its own
// steps to what it reads once it is first met.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "zolvane/cli/lineage/graph/column_nodes.hpp"
#include "zolvane/cli/lineage/graph/path_states.hpp"
#include "zolvane/cli/lineage/walk/column_reads.hpp"
#include "zolvane/cli/lineage/walk/model_scopes.hpp"

namespace zv::lineage {
namespace py = pybind11;

// A column reference of a clause, and the steps to it, before it is resolved.
struct Pending {
    py::object column;
    int scope;
    States states;
};

// Columns resolved on their first use: `pending` until then, `targets` after.
struct LazyColumns {
    std::vector<Pending> pending;
    std::vector<std::pair<int, States>> targets;
};

class ColumnResolution {
public:
    ColumnResolution(ModelScopes& scopes, const ColumnReads& reads, ColumnNodes& nodes)
        : scopes_(scopes), reads_(reads), nodes_(nodes) {}

    // The node a column reference stands for in `scope` (a correlated reference is looked up in the enclosing
    // scopes), or -1 when it leads to no column of the project.
    int resolve(py::handle column, int scope);

    // Once the model's scopes are collected: room for the clause columns of each.
    void size_for(int scopes) { clauses_.resize(scopes); }

    // The clause columns of a scope, once it was walked: every output of the scope reads them, and so does a
    // column that a star left standing there gives.
    LazyColumns& clauses(int scope) { return clauses_[scope]; }

    // Steps from `output` to each column that `projection`, an expression of `scope`, reads, of the kinds it gives.
    void add_projection_steps(int output, py::handle projection, int scope);

    // Steps from `output` to each of `columns`, resolving those not resolved yet.
    void add_steps(int output, LazyColumns& columns);

    // The model as a PIVOT statement whose columns the data names (dynamic_pivot_columns): its outputs' steps,
    // when it is one.
    bool root_pivot(py::handle tree, py::handle model_name, py::handle catalog);

private:
    int whole_row(py::str name, int scope);
    int from_source(const py::object& source, py::handle name, int scope, py::handle qualifier = {});
    int function_node(py::handle source, py::handle column, py::handle arguments, int scope);
    int output_by_name(int owner, py::handle name);
    int star_output(int owner, py::handle name);
    int from_pivot(size_t index, py::handle name);
    void turned_steps(int output, py::tuple how, const py::object& source, int scope);
    void grouped_steps(int output, py::handle grouping, const py::object& source, int scope);

    ModelScopes& scopes_;
    const ColumnReads& reads_;
    ColumnNodes& nodes_;
    std::vector<LazyColumns> clauses_;  // per scope once walked: its clause columns
    py::dict star_outputs_;  // (owner, name) -> the node of a column a standing star gives (star_output)
    std::vector<py::dict> turned_nodes_;  // per turn of the model's scopes: output -> its node, once made
    py::dict function_nodes_, row_nodes_;
};

}  // namespace zv::lineage
