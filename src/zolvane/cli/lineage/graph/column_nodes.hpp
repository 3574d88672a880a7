// The nodes of one model's column graph by what they stand for: the outputs of its scopes (the root scope's named
// as the model's own columns), the project's relation columns by name, and the inner columns of table functions,
// rows and turns. Each is made once, when first asked for, so the columns are met in the order of the model's
// edges; the steps between them are kept with them (column_steps.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "zolvane/cli/lineage/graph/column_steps.hpp"
#include "zolvane/cli/lineage/walk/model_outputs.hpp"
#include "zolvane/cli/lineage/walk/model_scopes.hpp"

namespace zv::lineage {
namespace py = pybind11;

class ColumnNodes {
public:
    ColumnNodes(ModelScopes& scopes, ModelOutputs& outputs);

    // The node of an owner's output; -1 past its last output.
    int output(int owner, size_t position);

    // A column named by its qualifier, as the SQL writes it (quotes dropped): see `named`.
    int text(py::handle text);

    // A relation column when the name carries the replaced-relation marker or a file qualifies it; any other
    // qualified name leads nowhere in the project, and a name without qualifier neither.
    int named(py::str name);

    // A new inner column, named `display` in messages.
    int inner(py::str display);

    // The node `made` (a dict of nodes made before, -1 for what leads nowhere) holds for `key`; kNotMade when it
    // holds none.
    static constexpr int kNotMade = -2;
    static int made_before(py::handle made, py::handle key);

    // A column's name in messages.
    py::str display(int id);

    ColumnSteps& steps() { return steps_; }

private:
    ModelScopes& scopes_;
    ModelOutputs& outputs_;
    py::str marker_, dot_;
    ColumnSteps steps_;
    std::vector<std::vector<int>> output_nodes_;  // per owner: the node of each output, once asked for
    py::dict text_nodes_;  // name -> its node, -1 when it leads nowhere
};

}  // namespace zv::lineage
