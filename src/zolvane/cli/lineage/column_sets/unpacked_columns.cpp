/*
 * Reads a COLUMNS node's `unpack` flag and, for an unpacked node, splices copies of the values
 * into its parent, either in place in the list holding it or as the parent's `this` followed by
 * its `expressions`.
 */
#include "zolvane/cli/lineage/column_sets/unpacked_columns.hpp"

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

bool unpacked(py::handle columns) { return truthy(get_arg(columns, "unpack")); }

bool unpacks_into_arguments(py::handle columns) {
    py::object parent = columns.attr("parent");
    if (parent.is_none()) return false;
    // A set `index` means the node is an item of one of its parent's list arguments.
    if (!columns.attr("index").is_none()) return true;  // an item of a list
    return py::str(columns.attr("arg_key")).equal(py::str("this")) &&
           py::dict(py::type::handle_of(parent).attr("arg_types")).contains("expressions");
}

void unpack_into_arguments(py::handle columns, const std::vector<py::object>& values) {
    py::object parent = columns.attr("parent");
    py::list arguments;
    auto add_values = [&] {
        for (auto& value : values) arguments.append(value.attr("copy")());
    };
    // Example: coalesce(*COLUMNS(...), 0) with values [y, z] becomes this = y, expressions = [z,
    // 0]. Empty `values` makes pop(0) raise IndexError.
    if (columns.attr("index").is_none()) {  // the first argument: the others follow in `expressions`
        add_values();
        parent.attr("set")("this", arguments.attr("pop")(0));
        for (py::handle item : list_arg(parent, "expressions")) arguments.append(item);
        parent.attr("set")("expressions", arguments);
        return;
    }
    py::object key = columns.attr("arg_key");
    // The list is copied before `set` replaces it, and the node is swapped for the values at its
    // own position.
    for (py::handle item : py::list(args_of(parent)[key])) {
        if (item.is(columns)) add_values();
        else arguments.append(item);
    }
    parent.attr("set")(key, arguments);
}

}  // namespace zv::lineage
