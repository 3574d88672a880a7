/*
 * Reads the column list of a source's `alias` argument and maps names through it.
 * `listed_position` finds where a name is listed, `column_under_alias` turns that position back
 * into the underlying column's name, and `renamed_by_alias` applies the whole list to a known
 * column list.
 */
#include "zolvane/cli/lineage/walk/alias_column_lists.hpp"

#include <Python.h>

#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// Returns an empty list both when the source has no alias and when its alias lists no columns.
py::list listed_names(py::handle source) {
    py::object alias = get_arg(source, "alias");
    return alias.is_none() ? py::list() : list_arg(alias, "columns");
}

}  // namespace

// Names are compared with Python equality, and the first listed match wins.
long listed_position(py::handle source, py::handle name) {
    py::list listed = listed_names(source);
    for (size_t i = 0; i < listed.size(); ++i)
        if (name_of(listed[i]).equal(name)) return static_cast<long>(i);
    return -1;
}

py::object column_under_alias(py::handle source, py::handle name, py::handle columns) {
    long position = listed_position(source, name);
    if (position < 0) return py::reinterpret_borrow<py::object>(name);
    // Returns an empty (null) object, not None, so callers can tell "no such column" apart from a
    // name.
    if (columns.is_none() || position >= static_cast<long>(py::len(columns))) return {};
    return columns[py::int_(position)];
}

// Listed names replace columns by position, and columns past the list keep their names. With
// columns `[x, y, z]` and `AS t(a, b)` the result is `[a, b, z]`; listed names beyond the last
// column are dropped.
py::object renamed_by_alias(py::handle source, py::object columns) {
    py::list listed = listed_names(source);
    if (listed.empty() || columns.is_none()) return columns;
    py::list renamed;
    for (py::handle column : columns) {
        if (renamed.size() < listed.size()) renamed.append(name_of(listed[renamed.size()]));
        else renamed.append(column);
    }
    return renamed;
}

}  // namespace zv::lineage
