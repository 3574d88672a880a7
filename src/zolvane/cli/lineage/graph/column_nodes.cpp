/*
 * Makes and caches the column nodes of a model's step graph. `output` lazily makes one node per
 * projection of a scope: the root scope's outputs take their names from ModelOutputs, while other
 * scopes get anonymous nodes tied to a scope and position. `named` gives a kept node only to
 * qualified names that point at a relation or a file. `display` shows a node by its name, its
 * display text, or its scope's output.
 */
#include "zolvane/cli/lineage/graph/column_nodes.hpp"

#include <Python.h>

#include <string>
#include <string_view>

#include "support/text.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"

namespace zv::lineage {

namespace {

// Whether a column's name is qualified by a file whose name holds no dot, and so no marker (`read_csv('data/f').x`).
bool names_a_file(py::handle name) {
    // With no dot, find gives npos and substr keeps the whole text.
    std::string text = utf8_bytes(name);
    return reads_a_file(std::string_view(text).substr(0, text.find('.')));
}

}  // namespace

ColumnNodes::ColumnNodes(ModelScopes& scopes, ModelOutputs& outputs)
    : scopes_(scopes), outputs_(outputs), marker_(kRelationMarker), dot_(".") {}

int ColumnNodes::output(int owner, size_t position) {
    if (output_nodes_.size() <= static_cast<size_t>(owner)) output_nodes_.resize(owner + 1);
    std::vector<int>& nodes = output_nodes_[owner];
    // Made on first use, one kNotMade slot per projection of the owner's scope.
    if (nodes.empty()) nodes.assign(py::len(scopes_.projections(owner)), kNotMade);
    if (position >= nodes.size()) return -1;
    if (nodes[position] != kNotMade) return nodes[position];
    int id;
    if (owner == scopes_.root()) {
        ModelOutputs::Name name = outputs_.name(position);
        // Catalog names are used as they are; names from the SQL lose their quotes and backticks
        // first.
        id = name.from_catalog ? named(name.qualified) : text(name.qualified);
    } else {
        id = steps_.add_node();
        steps_[id].scope = owner;
        steps_[id].position = static_cast<int>(position);
    }
    nodes[position] = id;
    return id;
}

int ColumnNodes::text(py::handle text) { return named(str_without(text, "\"`")); }

int ColumnNodes::named(py::str name) {
    if (int known = made_before(text_nodes_, name); known != kNotMade) return known;
    int id = -1;
    // A name that fails this test is cached as -1 too, so a repeated name is not tested again.
    if (str_contains(name, dot_) && (str_contains(name, marker_) || names_a_file(name))) {
        id = steps_.add_node();
        steps_[id].name = name;
        steps_[id].kept = true;
    }
    text_nodes_[name] = id;
    return id;
}

int ColumnNodes::inner(py::str display) {
    int id = steps_.add_node();
    steps_[id].display = std::move(display);
    return id;
}

int ColumnNodes::made_before(py::handle made, py::handle key) {
    PyObject* known = PyDict_GetItemWithError(made.ptr(), key.ptr());
    if (known) return static_cast<int>(PyLong_AsLong(known));
    if (PyErr_Occurred()) throw py::error_already_set();
    return kNotMade;
}

py::str ColumnNodes::display(int id) {
    const ColumnNode& n = steps_[id];
    if (n.name) return n.name;
    if (n.display) return n.display;
    // A node with neither a name nor display text is a scope output, shown through its scope.
    return scopes_.output_display(n.scope, scopes_.output_names(n.scope)[n.position]);
}

}  // namespace zv::lineage
