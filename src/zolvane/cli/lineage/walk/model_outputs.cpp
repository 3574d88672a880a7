#include "zolvane/cli/lineage/walk/model_outputs.hpp"

#include <Python.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "support/text.hpp"
#include "zolvane/cli/lineage/column_sets/spread_columns.hpp"
#include "zolvane/cli/lineage/qualification/qualification_marks.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// Whether a projection may give several columns, which leaves the number of the model's columns unknown: a
// star within an expression (* LIKE 'a%', not a function's COUNT(*)), COLUMNS(...), or UNNEST, which spreads
// a struct over columns. A query within a projection gives one value.
bool spreads_columns(const py::list& projections) {
    bool spreads = false;
    for (py::handle p : projections) {
        walk(p, [&](const py::object& n) {
            if (spreads || is_a(n, T.select) || is_a(n, T.subquery)) return false;
            if (is_a(n, T.star)) spreads = !is_a(n.attr("parent"), T.func);
            else spreads = is_a(n, T.columns) || is_a(n, T.explode) || is_a(n, T.unnest);
            return !spreads;
        });
        if (spreads) return true;
    }
    return false;
}

// Whether every name of `names` is among the catalog's, in any order: a snapshot's table keeps its columns in the
// order they came, a column added to its SQL last.
bool names_listed(const py::list& names, const py::object& catalog) {
    py::set listed;
    for (py::handle c : catalog) listed.add(str_lower(c));
    for (py::handle n : names)
        if (!listed.contains(str_lower(n))) return false;
    return true;
}

}  // namespace

ModelOutputs::Name ModelOutputs::name(size_t position) {
    if (!names_) name_all();
    return {str_concat(model_name_, ".", py::list(names_)[position]), from_catalog_[position]};
}

void ModelOutputs::name_all() {
    int root = scopes_.root();
    py::list made = scopes_.projections(root);
    py::list names = scopes_.output_names(root);
    from_catalog_.assign(made.size(), false);
    py::object catalog = listed_columns();
    // With a star left, the SQL's columns are not known.
    if (!catalog.is_none() && py::len(catalog) > 0 && !scopes_[root].star_left) {
        if (py::len(catalog) != made.size()) {
            if (!spreads_columns(made) && !holds_unfollowed_spread(scopes_.tree()))
                stale_catalog_ = py::make_tuple(py::len(catalog), made.size());
        } else {
            std::vector<size_t> warehouse_names;  // positions whose name is the catalog's to give
            py::object differs;
            for (size_t i = 0; i < made.size() && !differs; ++i) {
                py::object listed = catalog[py::int_(i)];
                if (str_lower(listed).equal(str_lower(names[i]))) continue;
                if (warehouse_named(made[i], scopes_[root].origins[i], true)) warehouse_names.push_back(i);
                else differs = py::make_tuple(i, listed, names[i]);
            }
            if (differs) {
                if (!spreads_columns(made) && !(snapshot_ && names_listed(names, catalog))) stale_catalog_ = differs;
            } else if (!warehouse_names.empty()) {
                // A copy: the owner's names stay the SQL's.
                names = py::reinterpret_steal<py::list>(PySequence_List(names.ptr()));
                if (!names) throw py::error_already_set();
                for (size_t i : warehouse_names) {
                    names[i] = catalog[py::int_(i)];
                    from_catalog_[i] = true;
                }
            }
        }
    }
    names_ = names;
}

// The catalog's columns of the model that its SQL gives, or None: a snapshot's table also holds the columns dbt
// keeps the versions of its rows in.
py::object ModelOutputs::listed_columns() const {
    py::object catalog = scopes_.catalog_columns(model_name_);
    if (!snapshot_ || catalog.is_none()) return catalog;
    static const char* const kSnapshotColumns[] = {"dbt_scd_id", "dbt_updated_at", "dbt_valid_from", "dbt_valid_to"};
    py::list own;
    for (py::handle name : catalog) {
        std::string folded = utf8_bytes(str_lower(name));
        if (std::none_of(std::begin(kSnapshotColumns), std::end(kSnapshotColumns),
                         [&](const char* dbt_column) { return folded == dbt_column; }))
            own.append(name);
    }
    return own;
}

// Whether the warehouse names an output itself: the SQL leaves it unnamed (`marks`: as marked before
// qualification, else as qualification names it), or a star or a plain reference passes on such an output of
// another query of the model. `projection` stands in the select list of scope `s`.
bool ModelOutputs::warehouse_named(py::handle projection, int s, bool marks, size_t depth) {
    if (marks ? marked_unnamed(projection) : named_like_unnamed(projection)) return true;
    py::object read = is_a(projection, T.alias) ? get_arg(projection, "this")
                                                : py::reinterpret_borrow<py::object>(projection);
    if (!is_a(read, T.column) || depth > static_cast<size_t>(scopes_.size())) return false;
    py::str name = name_of(get_arg(read, "this"));
    if (!name.equal(projection.attr("alias_or_name"))) return false;
    py::object table = get_arg(read, "table");
    if (table.is_none()) return false;
    py::str qualifier = name_of(table);
    py::object source = scopes_.source_named(s, qualifier);
    long turn = scopes_.turn_of(s, qualifier, source);
    if (turn >= 0) {
        // The warehouse names the columns a PIVOT makes after the values they hold.
        const TurnedSource& turned = scopes_.turned(static_cast<size_t>(turn));
        if (!turned.followed) return false;
        if (turned.columns.outputs.contains(name)) return turned.columns.named_by_values;
        if (turned.columns.dropped.contains(name)) return false;
        source = turned.source;  // passed through
    }
    int found = scopes_.of_source(source);
    if (found < 0) return false;
    int owner = scopes_[found].owner;
    long position = scopes_.output_position(owner, name);
    if (position < 0) return false;
    py::object passed = scopes_.projections(owner)[py::int_(position)];
    return warehouse_named(passed, scopes_[owner].origins[position], false, depth + 1);
}

bool snapshot_id(py::handle node_id) {
    return py::isinstance<py::str>(node_id) && utf8_bytes(node_id).starts_with("snapshot.");
}

}  // namespace zv::lineage
