// The scopes of one model's query (sqlglot's scopes: the main query, common table expressions, derived tables,
// set-operation branches, subqueries, table functions) and what the column walk asks of them: the sources a
// column reference of a scope may name, a source that a PIVOT or UNPIVOT turns among them, and the outputs of each
// scope, in order and named as the warehouse names them. What a scope gives is worked out when first asked for.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "zolvane/cli/lineage/walk/pivot_columns.hpp"

namespace zv::lineage {
namespace py = pybind11;

struct ScopeInfo {
    py::object scope, expression, sources;  // sources: name -> Table or Scope
    int parent = -1;
    int owner = -1;  // the scope whose output columns this one's projections are (a set operation's branches)
    int side_of = -1;  // a set operation's branch: the set operation it is a side of
    bool query = false, udtf = false;
    // Once asked for: the projections that make the scope's outputs (a set operation's are its first branch's,
    // under BY NAME followed by those of its second branch whose names the first lacks), a star the preparation
    // left standing replaced by the columns it reads where those are known; `star_left` when they were not all
    // known. `origins`: the query each projection stands in.
    py::object projections;
    std::vector<int> origins;
    bool star_left = false, computing = false;
    // Once asked for: the output names as the warehouse gives them, name -> position.
    py::object names;
    py::dict positions;
    // The turns of the scope's sources, looked for when first asked for (turn_of): a turn's alias -> its index.
    bool pivots_known = false;
    py::dict pivot_aliases;
};

// A source turned by a PIVOT or UNPIVOT (pivot_columns.hpp).
struct TurnedSource {
    py::object source;  // the source before the turn: a Table (a relation or a table function) or a Scope
    int scope;
    py::str alias;      // names its inner columns in messages
    PivotColumns columns;
    bool followed;      // else what the turn gives is not known, and no column read through it is followed
};

class ModelScopes {
public:
    // `tree`: the model's prepared tree; `catalog`: replaced relation name -> the relation's columns as the
    // catalog lists them; `model_name`: the model's replaced relation name.
    ModelScopes(py::handle tree, py::handle catalog, py::handle model_name);

    // Takes in the scopes under `root`, the tree's root scope; until then the model has no scopes.
    void collect(py::handle root);

    py::handle tree() const { return tree_; }
    int size() const { return static_cast<int>(scopes_.size()); }
    int root() const { return root_; }
    const ScopeInfo& operator[](int s) const { return scopes_[s]; }

    // The scope of the query or table function `expression`, or -1.
    int of_expression(py::handle expression) const {
        auto it = by_expression_.find(expression.ptr());
        return it == by_expression_.end() ? -1 : it->second;
    }

    // The scope a source stands for (a Scope among some scope's sources), or -1 (a Table, or not a scope here).
    int of_source(const py::object& source) const;

    // The source of scope `s` of that name, or null.
    py::object source_named(int s, py::handle name) const {
        PyObject* found = PyDict_GetItemWithError(scopes_[s].sources.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(found);
    }

    // The FROM item of scope `s` that reads its source `name` (a Table, a LATERAL, a subquery), or null.
    py::object item_named(int s, py::handle name) const;

    // The PIVOT or UNPIVOT that a qualifier of scope `s` reads through: the one that turns its source `source`
    // (null: none), or the one of that alias; -1 when none.
    long turn_of(int s, py::handle qualifier, const py::object& source) {
        if (!scopes_[s].pivots_known) find_pivots(s);
        if (turned_.empty()) return -1;
        return found_turn(s, qualifier, source);
    }

    // A turn that turn_of found. Turns are found as columns are resolved: a reference is good until the next
    // look-up.
    const TurnedSource& turned(size_t index) const { return turned_[index]; }

    // The names of the source's columns that a followed turn passes through, in order, or None when they are not
    // known (turned_sources.cpp).
    py::object passed_through(size_t index);

    // The projections of a scope (see ScopeInfo), made on first use.
    py::list projections(int s);

    // The names of an owner's outputs, as the warehouse gives them.
    py::list output_names(int owner);

    // The position of an owner's output by its name, or -1.
    long output_position(int owner, py::handle name);

    // The owner's output that each output of a set operation's branch feeds (-1: none), level by level up the
    // chain of set operations: by name under BY NAME, else by position. Empty when the model has no BY NAME.
    std::vector<int> owner_positions(int s);

    // Whether scope `s` is, at some level of its chain of set operations, a side that only decides which rows of
    // the first side stay: the second side of an EXCEPT or an INTERSECT (whose rows are the first side's).
    bool only_filters(int s) const;

    // The name of an owner's output `name` in messages: the alias of its query, a dot and the output's name.
    py::str output_display(int owner, py::handle name) const;

    // The catalog's columns of a relation, in order, or None.
    py::object catalog_columns(py::handle relation) const;

    // Appends a column for each output of the source `name` of scope `s`, qualified by `name`; false when they are
    // not known.
    bool source_columns(int s, py::handle name, py::list& out);

    // The column `name` that the star `star`, left standing in query `s` because a source's columns are not known
    // (a table function), gives: the column of a source whose columns are known that has that name, else of the
    // one source whose columns are not known. A struct's star (`s.*` over a struct whose type qualification did not
    // know, as a file's) gives the field `name`, computed from the struct column placed so, or the expression
    // REPLACE gives it, aliased `name`. Null when it cannot be placed.
    py::object star_column(int s, py::handle star, py::handle name);

    // Whether `star`, a star of query `s` (`q.*`), is a struct's star, and its struct column: of a source of `s`
    // that holds `q`, qualified by it (null when that cannot be told).
    struct StructStar {
        bool is = false;
        py::object column;
    };
    StructStar struct_star(int s, py::handle star);

    // The struct stars whose fields are left out, as `s.*`, in the order met: no query names their fields (the
    // catalog names those of the model's own query, a query reading another one those it reads; a branch of a set
    // operation is read by position), or the struct cannot be placed among the sources.
    const py::list& unfollowed_struct_stars() const { return unfollowed_struct_stars_; }

private:
    bool by_name(int s) const;
    int branch(int s, const char* key) const;
    int first_branch(int s) const { return branch(s, "this"); }
    bool computing(int owner) const;
    void add_new_names(int s, int first, int second, py::list& made, std::vector<int>& origins);
    py::list with_stars_expanded(int s, const py::list& selects);
    bool expand_star(int s, py::handle star, py::list& out);
    bool expand_by_catalog(int s, size_t at, py::list& selects);
    std::vector<py::object> star_sources(int s, py::handle star);
    std::vector<py::object> selected_names(int s) const;
    py::object placed_column(int s, const std::vector<py::object>& names, py::handle name, int* unknowns = nullptr);
    void struct_star_unfollowed(py::handle star);
    py::object column_names(const py::object& source);

    // The turns of the sources of a scope, looked for once (turned_sources.cpp).
    void find_pivots(int s);
    long found_turn(int s, py::handle qualifier, const py::object& source) const;
    py::object before_turn(const py::object& source, int s) const;
    py::object turned_names(size_t index);
    long turn_at(int s, py::handle node);

    py::handle tree_, catalog_, model_name_;
    py::object scope_class_;
    std::vector<ScopeInfo> scopes_;
    std::unordered_map<PyObject*, int> by_scope_, by_expression_;
    int root_ = -1;
    bool by_name_ = false;  // a set operation BY NAME
    std::vector<TurnedSource> turned_;
    std::unordered_map<PyObject*, size_t> turn_of_source_;
    py::list unfollowed_struct_stars_;
};

}  // namespace zv::lineage
