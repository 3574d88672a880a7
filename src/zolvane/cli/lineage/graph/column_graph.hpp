// The column graph of one `get_lineage` call: built model by model in the lineage order from each model's
// outcome (its typed edges, or the reason it has none), then turned into the Lineage result. The serial call
// and the call over worker processes both build it here, so their results are the same.
//
// The graph is kept as columns and edges between their positions rather than as a networkx graph: the output
// is the node-link data networkx would give for the reverse of the graph relabelled to the project's names, made
// directly (a project of thousands of models has millions of edges, which networkx would copy three times).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "zolvane/cli/lineage/graph/model_lineage.hpp"

namespace zv::lineage {
namespace py = pybind11;

// A model's outcome in a form that pickles: (nodes, edges, cycle, pivoted, sql, stale_catalog,
// unfollowed_struct_stars). `edges` packs (from, to, kinds) as native int32 triples over positions in `nodes`;
// `sql`, the model's prepared SQL text, is only there for the record of a cycle, a pivot, a stale catalog or
// struct stars not followed (`sql` is called only then).
py::tuple pack_outcome(ModelEdges&& model, const std::function<py::object()>& sql);

// The values of the Parse result that the column graph is built over.
struct GraphInputs {
    py::object table_dag, dag_with_parents, find_replace, node_lookup, schema;
};

class ColumnGraph {
public:
    // `g`: the globals of `zolvane.cli.lineage.lineage`.
    ColumnGraph(py::dict g, py::object proj, GraphInputs in);

    // The table graph's nodes under their replaced relation names, in the order the models are analysed: every
    // model before its parents, the smaller name first among the free ones.
    const std::vector<py::object>& order() const { return order_; }

    // The dbt id of a model named by its replaced relation name (the name itself when the graph lacks it).
    py::object node_id(py::handle model_name) const { return node_ids_.attr("get")(model_name, model_name); }

    // Adds a model's outcome (pack_outcome): its nodes and edges, or its record, appended to `errors`. Its new
    // columns get their output names at once, so that few are left to name once the last model is in.
    void add(py::handle model_name, py::handle outcome, py::handle errors);

    // Makes the table graph's node-link data, which the result holds beside the columns. The lineage over workers
    // calls it while they work; otherwise `result` makes it. A failure here is left to `result`, so that it
    // comes where the serial road meets it.
    void prepare_output();

    // The Lineage result: the catalog columns of the table graph's relations added, the project's names back.
    py::tuple result(py::handle errors, py::handle file_paths);

private:
    struct Edge {
        int32_t from, to;  // an output column and a column it depends on
        uint8_t kinds;
    };
    int32_t column(py::handle name);  // its position; a new column is appended
    // What the output names are made from: replaced relation name -> relation name -> dbt id, and the replaced
    // names that several nodes share (sources of one table or one file, a source of a model's table); made when
    // the first model is added.
    struct NamesBack {
        py::dict find_replace_inv, lookup_node_inv;
        py::set shared;
    };
    const NamesBack& names_back();
    // A model's choice among the nodes of a shared name: its own node for its own relation, else the node its
    // dependencies (dbt's depends_on) name there; replaced name -> dbt id, for the shared names it reads.
    py::dict chosen_nodes(py::handle model_name, py::handle node_id);
    // A column of the model's outcome as the graph keeps it: (dbt id, name) where the model chose the node of its
    // relation, otherwise its name. The choice is the model's own: the same columns of one relation may go to
    // another node for another model.
    py::object as_chosen(py::handle name, const py::dict& chosen);
    // The output name of such a (dbt id, name): the name with that id for its relation.
    py::object output_name_of_chosen(py::handle column);
    // Gives the columns not named yet their output names: a relation's dbt id for its replaced name, the column's
    // name in lower case. Columns whose output names coincide become one.
    void name_new_columns();
    // The links of the relabelled graph's reverse, in networkx's order: by the position of the source (an input
    // column), then of the target. Edges that the relabelling makes one keep the kinds of the last in the
    // graph's edge order (by output column, then by when each pair was first added).
    py::list links(const py::list& nodes);
    py::object table_output();
    py::tuple build_result(py::handle errors, py::handle file_paths);

    py::dict g_;
    py::object proj_, nx_;
    GraphInputs in_;
    std::vector<py::object> order_;
    py::dict node_ids_;  // replaced relation name -> node id
    py::dict positions_;  // column name (or (dbt id, name): as_chosen) -> position
    py::list columns_;    // column names in the order they were first met
    std::optional<NamesBack> names_back_;
    size_t named_ = 0;                 // the columns before this one have their output names
    py::dict output_positions_;        // output name -> position in `output_names_`
    py::list output_names_;            // each output name once, in the order of the first column it names
    std::vector<int32_t> relabelled_;  // column position -> position of its output name
    // Every edge as added, repeats included: a pair added again keeps its first place and takes the later kinds,
    // which `links` sorts out once rather than a map of millions of pairs being kept all along.
    std::vector<Edge> edges_;
    py::object table_;  // the table graph's node-link data, once made
};

}  // namespace zv::lineage
