/*
 * Keeps three marks in the `meta` dicts of a parsed model's nodes, set before qualification and
 * read after it. The tree's root carries whether the text may merge joins and whether it may
 * pivot. The root query's unaliased computed projections carry the warehouse-named mark. A node
 * whose `meta` is not a dict reads as unmarked.
 */
#include "zolvane/cli/lineage/qualification/qualification_marks.hpp"

#include <Python.h>

#include <string>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statements.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The marks, in the `meta` of the nodes.
const char* const kWarehouseNamed = "zolvane_warehouse_named";
const char* const kMergingJoins = "zolvane_merging_joins";
const char* const kTurns = "zolvane_turns";

// A non-dict `meta` (sqlglot leaves it unset until written) gives false rather than failing.
bool marked(py::handle node, const char* mark) {
    py::object meta = node.attr("meta");
    return PyDict_Check(meta.ptr()) && py::reinterpret_borrow<py::dict>(meta).contains(mark);
}

}  // namespace

void mark_before_qualification(py::handle tree, py::handle sql) {
    // A plain substring test of the text, so a name such as `using_id` also sets the mark; it
    // means only "may".
    for (const char* merging : {"using", "USING", "natural", "NATURAL"})
        if (str_contains(sql, py::str(merging))) {
            tree.attr("meta")[py::str(kMergingJoins)] = py::bool_(true);
            break;
        }
    if (mentions_pivot(sql)) tree.attr("meta")[py::str(kTurns)] = py::bool_(true);
    // The queries that name the outputs: a set operation's first branch (and its second under BY NAME), through
    // parentheses.
    std::vector<py::object> queries{py::reinterpret_borrow<py::object>(tree)};
    // Depth-first over an explicit stack. In `(SELECT a + 1 FROM t) UNION SELECT b FROM u` only `a
    // + 1` is marked. Under BY NAME the right branch is pushed too, so its projections are marked
    // as well.
    while (!queries.empty()) {
        py::object query = std::move(queries.back());
        queries.pop_back();
        if (is_a(query, T.set_operation) && truthy(get_arg(query, "by_name")))
            queries.push_back(get_arg(query, "expression"));
        if (is_a(query, T.set_operation) || is_a(query, T.subquery) || is_a(query, T.paren)) {
            queries.push_back(get_arg(query, "this"));
            continue;
        }
        if (!is_a(query, T.select)) continue;
        py::object expressions = get_arg(query, "expressions");
        if (!PyList_Check(expressions.ptr())) continue;
        // Columns, aliases and stars already carry a name. Anything else, such as `a + 1` or a
        // subquery, is left for the warehouse to name.
        for (py::handle p : expressions)
            if (!is_a(p, T.alias) && !is_a(p, T.column) && !is_a(p, T.star)) mark_unnamed(p);
    }
}

void mark_unnamed(py::handle computed) { computed.attr("meta")[py::str(kWarehouseNamed)] = py::bool_(true); }

// Qualification wraps an unnamed expression in an Alias, so the mark may sit on the alias's `this`
// instead of on the projection itself.
bool marked_unnamed(py::handle projection) {
    return marked(projection, kWarehouseNamed) ||
           (is_a(projection, T.alias) && marked(get_arg(projection, "this"), kWarehouseNamed));
}

bool named_like_unnamed(py::handle projection) {
    py::object alias = projection.attr("alias");
    std::string text = utf8_bytes(alias);
    // `_col_` followed by digits only: `_col_3` matches, while `_col_` and `_col_3a` do not.
    if (text.starts_with("_col_") && text.size() > 5 &&
        text.find_first_not_of("0123456789", 5) == std::string::npos)
        return true;
    if (!is_a(projection, T.alias)) return false;
    py::object computed = get_arg(projection, "this");
    // A bare column such as `x AS x` is excluded, since it names the column it reads.
    return !is_a(computed, T.column) && py::object(computed.attr("output_name")).equal(alias);
}

bool may_merge_joins(py::handle tree) { return marked(tree, kMergingJoins); }

bool may_turn(py::handle tree) { return marked(tree, kTurns); }

}  // namespace zv::lineage
