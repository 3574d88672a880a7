// Typed column edges of one model.
//
// The model's query is read scope by scope (sqlglot's scopes: the main query, common table expressions, derived
// tables, set-operation branches, subqueries, table functions). Every column reference is resolved in the scope
// it stands in, so a name means what it means there: a relation of the project, an output column of another
// scope (by the name the warehouse gives it, which tells a repeated name apart; the branches of a set operation
// by position, or by name under UNION BY NAME), a table function's output, or a column that a PIVOT or UNPIVOT
// makes. Each output column of a scope gets steps to what it reads: its projection's columns ("as_is" or
// "transform"), the named windows it uses, and the columns of its scope's WHERE, GROUP BY (ALL: the projections
// that aggregate nothing), HAVING, QUALIFY and join conditions. A subquery inside a projection keeps the kinds of
// its own clauses; one inside a clause is that clause's; the select list of an EXISTS reads nothing; an
// aggregate's FILTER (WHERE ...) filters that aggregate alone. The steps between the inner columns are then
// composed along every path into edges between the project's relation columns.
#include "zolvane/cli/lineage/model_lineage.hpp"

#include <Python.h>

#include <deque>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/path_states.hpp"
#include "zolvane/cli/lineage/pivot_columns.hpp"
#include "zolvane/cli/lineage/projection_kind.hpp"
#include "zolvane/cli/lineage/qualification_marks.hpp"
#include "zolvane/cli/lineage/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;
using namespace pybind11::literals;

namespace {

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
    // Once asked for: the output names as the warehouse gives them, name -> position; owners: the node of each
    // output.
    py::object names;
    py::dict positions;
    std::vector<int> outputs;
    // The pivots of the scope's sources, looked for on the first column resolved here: alias -> pivot.
    bool pivots_known = false;
    py::dict pivot_aliases;
};

// A projection that stands for all the columns of its sources: * or t.*.
bool is_star(py::handle projection) {
    return is_a(projection, T.star) || (is_a(projection, T.column) && is_a(get_arg(projection, "this"), T.star));
}

// Output names as the warehouse gives them where a query repeats one: a later `x` becomes `x_1`, or the next
// `x_<n>` not taken yet, as DuckDB names the columns of a table, a view or a subquery. (The preparation has
// folded the text to one case.)
py::list warehouse_names(py::list names) {
    py::set seen;
    bool repeated = false;
    for (py::handle name : names) {
        if (seen.contains(name)) {
            repeated = true;
            break;
        }
        seen.add(name);
    }
    if (!repeated) return names;
    seen = py::set();
    py::list named;
    for (py::handle name : names) {
        py::str given = py::reinterpret_borrow<py::str>(name);
        for (size_t n = 1; seen.contains(given); ++n) given = py::str("{}_{}").format(name, n);
        seen.add(given);
        named.append(given);
    }
    return named;
}

constexpr int kUnset = -2;

class ModelGraph {
public:
    explicit ModelGraph(const ModelInput& in) : in_(in), marker_("_____"), dot_(".") {
        scope_class_ = import_from("sqlglot.optimizer.scope", "Scope");
    }

    ModelEdges run() {
        ModelEdges result;
        py::object root = in_.root_scope ? py::reinterpret_borrow<py::object>(in_.root_scope)
                                         : in_.build_scope(in_.tree);
        if (root.is_none()) {
            if (root_pivot()) return reduce();
            result.pivoted = !find_all(in_.tree, T.pivot).empty();
            return result;
        }
        collect_scopes(root);
        for (size_t s = 0; s < scopes_.size(); ++s)
            if (scopes_[s].query) scope_edges(static_cast<int>(s));
        if (pivoted_) {
            result.pivoted = true;
            return result;
        }
        result = reduce();
        result.stale_catalog = stale_catalog_;
        return result;
    }

private:
    // A column reference of a clause or a named window, and the steps to it, before it is resolved.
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

    struct Node {
        py::object name;     // relation columns: the column's name; inner columns: null
        int scope = -1;      // inner columns of a scope: the scope and the output's position
        int position = -1;
        py::object display;  // inner columns of table functions: their name in messages
        bool kept = false;   // a relation column, kept in the model's edges
    };

    // --- Scopes ------------------------------------------------------------------------------------------------

    void collect_scopes(py::handle root) {
        for (py::handle s : root.attr("traverse")()) {
            ScopeInfo info;
            info.scope = py::reinterpret_borrow<py::object>(s);
            info.expression = s.attr("expression");
            info.sources = s.attr("sources");
            info.query = is_a(info.expression, T.select);
            info.udtf = is_a(info.expression, T.udtf);
            int index = static_cast<int>(scopes_.size());
            by_scope_.emplace(s.ptr(), index);
            by_expression_.emplace(info.expression.ptr(), index);
            info.owner = index;
            scopes_.push_back(std::move(info));
        }
        root_ = by_scope_.at(root.ptr());
        for (auto& info : scopes_) {
            auto it = by_scope_.find(info.scope.attr("parent").ptr());
            if (it != by_scope_.end()) info.parent = it->second;
        }
        // Parents come after their children: the branches of a set operation take its owner.
        for (size_t i = scopes_.size(); i-- > 0;) {
            if (!is_a(scopes_[i].expression, T.set_operation)) continue;
            by_name_ = by_name_ || by_name(static_cast<int>(i));
            for (py::handle branch : scopes_[i].scope.attr("set_operation_scopes")) {
                auto it = by_scope_.find(branch.ptr());
                if (it == by_scope_.end()) continue;
                scopes_[it->second].owner = scopes_[i].owner;
                scopes_[it->second].side_of = static_cast<int>(i);
            }
        }
    }

    bool by_name(int s) {
        return is_a(scopes_[s].expression, T.set_operation) && truthy(get_arg(scopes_[s].expression, "by_name"));
    }

    // The projections of a scope (see ScopeInfo), made on first use.
    py::list projections(int s) {
        ScopeInfo& info = scopes_[s];
        if (info.projections) return info.projections;
        info.computing = true;
        py::list made;
        std::vector<int> origins;
        if (is_a(info.expression, T.set_operation)) {
            int first = first_branch(s);
            if (first >= 0) {
                made = projections(first);
                origins = scopes_[first].origins;
                scopes_[s].star_left = scopes_[first].star_left;
                int second = by_name(s) ? branch(s, "expression") : -1;
                if (second >= 0) add_new_names(s, first, second, made, origins);
            } else {
                made = selects_of(info.expression);
                origins.assign(made.size(), s);
            }
        } else if (is_a(info.expression, T.select)) {
            made = selects_of(info.expression);
            bool stars = false;
            for (py::handle p : made) stars = stars || is_star(p);
            if (stars) made = with_stars_expanded(s, made);
            origins.assign(made.size(), s);
        }
        scopes_[s].projections = made;
        scopes_[s].origins = std::move(origins);
        scopes_[s].computing = false;
        return made;
    }

    // The projections of the union BY NAME `s`: its first branch's (`made`, replaced by a copy), then those of its
    // second branch whose names the first lacks. (The warehouse refuses a branch that repeats a name.)
    void add_new_names(int s, int first, int second, py::list& made, std::vector<int>& origins) {
        py::list added = projections(second);
        scopes_[s].star_left = scopes_[s].star_left || scopes_[second].star_left;
        py::set names(output_names(first));
        py::list added_names = output_names(second);
        made = py::reinterpret_steal<py::list>(PySequence_List(made.ptr()));
        if (!made) throw py::error_already_set();
        for (size_t j = 0; j < added.size(); ++j) {
            if (names.contains(added_names[j])) continue;
            made.append(added[j]);
            origins.push_back(scopes_[second].origins[j]);
        }
    }

    // The scope of a set operation's first branch (`key` "this"), whose projections name its outputs, or of its
    // second (`key` "expression"); -1 when not known.
    int branch(int s, const char* key) {
        auto it = by_expression_.find(get_arg(scopes_[s].expression, key).attr("unnest")().ptr());
        return it == by_expression_.end() ? -1 : it->second;
    }

    int first_branch(int s) { return branch(s, "this"); }

    // Whether an owner's projections are being made: a query that reads itself (a recursive common table
    // expression) through a star.
    bool computing(int owner) {
        for (int s = owner; s >= 0; s = is_a(scopes_[s].expression, T.set_operation) ? first_branch(s) : -1)
            if (scopes_[s].computing) return true;
        return false;
    }

    static py::list selects_of(py::handle query) {
        auto selects = py::reinterpret_steal<py::list>(PySequence_List(query.attr("selects").ptr()));
        if (!selects) throw py::error_already_set();
        return selects;
    }

    // The preparation leaves every star of a query standing when one of them reads a source that repeats a
    // name: each is replaced here by the columns it reads, named as that source's outputs are named.
    py::list with_stars_expanded(int s, const py::list& selects) {
        py::list expanded;
        for (py::handle p : selects) {
            if (!is_star(p) || !expand_star(s, p, expanded)) {
                if (is_star(p)) scopes_[s].star_left = true;
                expanded.append(p);
            }
        }
        return expanded;
    }

    // Appends the columns the star `star` of scope `s` reads; false when they are not all known.
    bool expand_star(int s, py::handle star, py::list& out) {
        py::object star_node = is_a(star, T.star) ? py::reinterpret_borrow<py::object>(star) : get_arg(star, "this");
        // EXCLUDE, REPLACE, RENAME or a pattern change what a star reads.
        for (auto [key, value] : py::dict(args_of(star_node)))
            if (truthy(value)) return false;
        if (is_a(star, T.column)) {
            py::object table = get_arg(star, "table");
            return !table.is_none() && source_columns(s, name_of(table), out);
        }
        py::dict selected = scopes_[s].scope.attr("selected_sources");
        // Over several sources, a USING or NATURAL join gives the columns it compares once, which qualification
        // no longer shows.
        if (selected.size() > 1 && may_merge_joins(in_.tree)) return false;
        py::list columns;
        for (auto [name, selection] : selected) {
            // A turned source reads as its PIVOT or UNPIVOT, whose alias qualifies its columns.
            long turn = turn_at(s, py::reinterpret_borrow<py::tuple>(selection)[0]);
            bool known = turn >= 0 ? qualified_columns(turned_names(static_cast<size_t>(turn)), pivots_[turn].alias,
                                                       columns)
                                   : source_columns(s, name, columns);
            if (!known) return false;
        }
        for (py::handle c : columns) out.append(c);
        return true;
    }

    // Appends a column for each output of the source `name` of scope `s`; false when they are not known.
    bool source_columns(int s, py::handle name, py::list& out) {
        py::object source = source_named(s, name);
        if (!source) return false;
        long turn = turn_of(s, name, source);
        return qualified_columns(turn >= 0 ? turned_names(static_cast<size_t>(turn)) : column_names(source), name,
                                 out);
    }

    // Appends a column of each name, qualified by `qualifier`; false when the names are not known.
    static bool qualified_columns(const py::object& names, py::handle qualifier, py::list& out) {
        if (names.is_none() || py::len(names) == 0) return false;
        py::object column = import_from("sqlglot.expressions", "column");
        for (py::handle name : names) out.append(column(name, "table"_a = qualifier));
        return true;
    }

    // The names of the columns of a source (a Table or a Scope), in order, or None when they are not known.
    py::object column_names(const py::object& source) {
        if (is_a(source, T.table)) {
            if (!is_a(get_arg(source, "this"), T.identifier)) return py::none();
            return catalog_columns(source.attr("name"));
        }
        if (!py::isinstance(source, scope_class_)) return py::none();
        auto it = by_expression_.find(source.attr("expression").ptr());
        if (it == by_expression_.end() || scopes_[it->second].udtf) return py::none();
        int owner = scopes_[it->second].owner;
        if (computing(owner)) return py::none();
        projections(owner);
        if (scopes_[owner].star_left) return py::none();
        return output_names(owner);
    }

    // The names of an owner's outputs, as the warehouse gives them.
    py::list output_names(int owner) {
        if (scopes_[owner].names) return scopes_[owner].names;
        py::list made = projections(owner);
        py::list names(made.size());
        for (size_t i = 0; i < made.size(); ++i) names[i] = made[i].attr("alias_or_name");
        py::list named = warehouse_names(names);
        scopes_[owner].names = named;
        return named;
    }

    // The catalog's columns of a relation, in order, or None.
    py::object catalog_columns(py::handle relation) {
        py::object columns = in_.catalog.attr("get")(relation);
        if (columns.is_none()) return columns;
        return py::list(columns);
    }

    int output_node(int owner, size_t position) {
        ScopeInfo& o = scopes_[owner];
        if (o.outputs.empty()) o.outputs.assign(py::len(projections(owner)), kUnset);
        if (position >= o.outputs.size()) return -1;
        if (o.outputs[position] != kUnset) return o.outputs[position];
        int id;
        if (owner == root_) {
            id = model_output(position);
        } else {
            id = new_node();
            nodes_[id].scope = owner;
            nodes_[id].position = static_cast<int>(position);
        }
        o.outputs[position] = id;
        return id;
    }

    // One of the model's own output columns, named as the SQL names it. An output the SQL leaves for the
    // warehouse to name (sqlglot says `_col_N` or a name of its own) is the catalog's column at the same
    // position, named exactly as the catalog writes it; but only when the catalog lists as many columns as the
    // SQL gives, else the catalog is older than the SQL and its positions say nothing.
    int model_output(size_t position) {
        if (!model_names_) name_model_outputs();
        py::str name = str_concat(in_.model_name, ".", py::list(model_names_)[position]);
        return from_catalog_[position] ? named_node(name) : text_node(name);
    }

    void name_model_outputs() {
        py::list made = projections(root_);
        py::list names = output_names(root_);
        from_catalog_.assign(made.size(), false);
        py::object catalog = catalog_columns(in_.model_name);
        // With a star left, the SQL's columns are not known.
        if (!catalog.is_none() && py::len(catalog) > 0 && !scopes_[root_].star_left) {
            if (py::len(catalog) != made.size()) {
                if (!spreads_columns(made)) stale_catalog_ = py::make_tuple(py::len(catalog), made.size());
            } else {
                // A copy: the owner's names stay the SQL's.
                names = py::reinterpret_steal<py::list>(PySequence_List(names.ptr()));
                if (!names) throw py::error_already_set();
                for (size_t i = 0; i < made.size(); ++i) {
                    py::object listed = catalog[py::int_(i)];
                    if (str_lower(listed).equal(str_lower(names[i]))) continue;
                    if (!warehouse_named(made[i], scopes_[root_].origins[i], true)) continue;
                    names[i] = listed;
                    from_catalog_[i] = true;
                }
            }
        }
        model_names_ = names;
    }

    // Whether the warehouse names an output itself: the SQL leaves it unnamed (`marks`: as marked before
    // qualification, else as qualification names it), or a star or a plain reference passes on such an output of
    // another query of the model. `projection` stands in the select list of scope `s`.
    bool warehouse_named(py::handle projection, int s, bool marks, size_t depth = 0) {
        if (marks ? marked_unnamed(projection) : named_like_unnamed(projection)) return true;
        py::object read = is_a(projection, T.alias) ? get_arg(projection, "this")
                                                    : py::reinterpret_borrow<py::object>(projection);
        if (!is_a(read, T.column) || depth > scopes_.size()) return false;
        py::str name = name_of(get_arg(read, "this"));
        if (!name.equal(projection.attr("alias_or_name"))) return false;
        py::object table = get_arg(read, "table");
        if (table.is_none()) return false;
        py::str qualifier = name_of(table);
        py::object source = source_named(s, qualifier);
        long turn = turn_of(s, qualifier, source);
        if (turn >= 0) {
            // The warehouse names the columns a PIVOT makes after the values they hold.
            const PivotColumns& columns = pivots_[turn].columns;
            if (columns.outputs.contains(name)) return columns.named_by_values;
            if (columns.dropped.contains(name)) return false;
            source = pivots_[turn].source;  // passed through
        }
        if (!source || !py::isinstance(source, scope_class_)) return false;
        auto it = by_expression_.find(source.attr("expression").ptr());
        if (it == by_expression_.end()) return false;
        int owner = scopes_[it->second].owner;
        long position = output_position(owner, name);
        if (position < 0) return false;
        py::object passed = projections(owner)[py::int_(position)];
        return warehouse_named(passed, scopes_[owner].origins[position], false, depth + 1);
    }

    // Whether a projection may give several columns, which leaves the number of the model's columns unknown: a
    // star within an expression (* LIKE 'a%', not a function's COUNT(*)), COLUMNS(...), or UNNEST, which spreads
    // a struct over columns. A query within a projection gives one value.
    static bool spreads_columns(const py::list& projections) {
        py::object expressions = py::module_::import("sqlglot.expressions");
        py::object func = expressions.attr("Func"), columns = expressions.attr("Columns"),
                   explode = expressions.attr("Explode"), unnest = expressions.attr("Unnest");
        bool spreads = false;
        for (py::handle p : projections) {
            walk(p, [&](const py::object& n) {
                if (spreads || is_a(n, T.select) || is_a(n, T.subquery)) return false;
                if (is_a(n, T.star)) spreads = !py::isinstance(n.attr("parent"), func);
                else spreads = py::isinstance(n, columns) || py::isinstance(n, explode) || py::isinstance(n, unnest);
                return !spreads;
            });
            if (spreads) return true;
        }
        return false;
    }

    // The position of an owner's output by its name, or -1.
    long output_position(int owner, py::handle name) {
        ScopeInfo& o = scopes_[owner];
        if (o.positions.empty()) {
            py::list names = output_names(owner);
            for (size_t i = 0; i < names.size(); ++i) o.positions[names[i]] = i;
        }
        PyObject* position = PyDict_GetItemWithError(o.positions.ptr(), name.ptr());
        if (!position) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return -1;
        }
        return PyLong_AsLong(position);
    }

    // The owner's output that each output of a set operation's branch feeds (-1: none), level by level up the
    // chain of set operations: by name under BY NAME, else by position. Empty when the model has no BY NAME.
    std::vector<int> owner_positions(int s) {
        std::vector<int> positions;
        if (!by_name_) return positions;
        positions.resize(py::len(projections(s)));
        std::iota(positions.begin(), positions.end(), 0);
        for (int at = s; at != scopes_[s].owner && scopes_[at].side_of >= 0; at = scopes_[at].side_of) {
            int up = scopes_[at].side_of;
            if (!by_name(up)) {
                int outputs = static_cast<int>(py::len(projections(up)));
                for (int& position : positions)
                    if (position >= outputs) position = -1;
                continue;
            }
            py::list names = output_names(at);
            for (int& position : positions)
                if (position >= 0) position = static_cast<int>(output_position(up, names[position]));
        }
        return positions;
    }

    int output_by_name(int owner, py::handle name) {
        long position = output_position(owner, name);
        return position < 0 ? -1 : output_node(owner, static_cast<size_t>(position));
    }

    // --- Nodes -------------------------------------------------------------------------------------------------

    int new_node() {
        nodes_.emplace_back();
        out_.emplace_back();
        return static_cast<int>(nodes_.size()) - 1;
    }

    // A column named by its qualifier, as the SQL writes it (quotes dropped): see named_node.
    int text_node(py::handle text) { return named_node(str_without(text, "\"`")); }

    // A relation column when the name carries the replaced-relation marker; any other qualified name leads nowhere
    // in the project, and a name without qualifier neither.
    int named_node(py::str name) {
        PyObject* hit = PyDict_GetItemWithError(text_nodes_.ptr(), name.ptr());
        if (hit) return static_cast<int>(PyLong_AsLong(hit));
        if (PyErr_Occurred()) throw py::error_already_set();
        int id = -1;
        if (str_contains(name, dot_) && str_contains(name, marker_)) {
            id = new_node();
            nodes_[id].name = name;
            nodes_[id].kept = true;
        }
        text_nodes_[name] = id;
        return id;
    }

    // An output column of a table function (UNNEST, LATERAL FLATTEN, generate_series, ...): computed from every
    // column its arguments read, resolved from `scope`.
    int function_node(py::handle source, py::handle column, py::handle arguments, int scope) {
        py::tuple key = py::make_tuple(py::int_(reinterpret_cast<uintptr_t>(source.ptr())), column);
        PyObject* hit = PyDict_GetItemWithError(function_nodes_.ptr(), key.ptr());
        if (hit) return static_cast<int>(PyLong_AsLong(hit));
        if (PyErr_Occurred()) throw py::error_already_set();
        int id = new_node();
        nodes_[id].display = str_concat(source.attr("alias_or_name"), ".", column);
        function_nodes_[key] = id;
        reads(arguments, scope, TRANSFORM,
              [&](py::handle c, int s, Kind) { add_step(id, resolve(c, s), step(TRANSFORM)); });
        return id;
    }

    void add_step(int from, int to, States states) {
        if (from < 0 || to < 0 || from == to) return;
        uint64_t key = (static_cast<uint64_t>(from) << 32) | static_cast<uint32_t>(to);
        auto [it, added] = step_at_.emplace(key, out_[from].size());
        if (added) out_[from].emplace_back(to, states);
        else out_[from][it->second].second |= states;
    }

    // --- Resolution --------------------------------------------------------------------------------------------

    // The node a column reference stands for in `scope` (a correlated reference is looked up in the enclosing
    // scopes), or -1 when it leads to no column of the project.
    int resolve(py::handle column, int scope) {
        py::object args = args_of(column);
        py::object table = arg_in(args, "table");
        if (table.is_none()) return -1;
        py::str qualifier = name_of(table);
        if (PyUnicode_GET_LENGTH(qualifier.ptr()) == 0) return -1;
        py::object this_ = arg_in(args, "this");
        py::str name = this_.is_none() ? py::str(column.attr("name")) : name_of(this_);
        for (int s = scope; s >= 0; s = scopes_[s].parent) {
            py::object source = source_named(s, qualifier);
            long turn = turn_of(s, qualifier, source);
            if (turn >= 0) return from_pivot(static_cast<size_t>(turn), name);
            if (source) return from_source(source, name, s);
        }
        return text_node(str_concat(qualifier, ".", name));
    }

    // A column of `source` (a Table or a Scope of `scope`'s sources), as it is before a PIVOT or UNPIVOT.
    int from_source(const py::object& source, py::handle name, int scope) {
        if (is_a(source, T.table)) {
            py::object this_ = get_arg(source, "this");
            if (this_.is_none() || is_a(this_, T.identifier))
                return text_node(str_concat(source.attr("name"), ".", name));
            return function_node(source, name, this_, scope);
        }
        if (!py::isinstance(source, scope_class_)) return -1;
        py::object expression = source.attr("expression");
        auto it = by_expression_.find(expression.ptr());
        if (it == by_expression_.end()) return -1;
        const ScopeInfo& found = scopes_[it->second];
        if (found.udtf) {
            // LATERAL (subquery): the subquery's output columns.
            py::object inner = get_arg(expression, "this");
            if (is_a(inner, T.subquery)) {
                auto query = by_expression_.find(inner.attr("unnest")().ptr());
                if (query != by_expression_.end()) return output_by_name(scopes_[query->second].owner, name);
            }
            return function_node(expression, name, expression, it->second);
        }
        // A recursive reference names the first branch of its set operation, whose owner is the whole.
        return output_by_name(found.owner, name);
    }

    // --- PIVOT and UNPIVOT -------------------------------------------------------------------------------------

    // A source turned by a PIVOT or UNPIVOT (pivot_columns.hpp).
    struct Pivot {
        py::object source;  // the source before the turn: a Table (a relation or a table function) or a Scope
        int scope;
        py::str alias;      // names its inner columns in messages
        PivotColumns columns;
        py::dict made;      // output -> its node, once made
    };

    // Pivots stand on the sources of a scope's FROM and joins: tables, and derived tables (on their parenthesis).
    void find_pivots(int s) {
        ScopeInfo& info = scopes_[s];
        if (info.pivots_known) return;
        info.pivots_known = true;
        std::vector<py::object> sources;
        PyObject *key, *value;
        Py_ssize_t at = 0;
        while (PyDict_Next(info.sources.ptr(), &at, &key, &value))
            sources.push_back(py::reinterpret_borrow<py::object>(value));
        for (auto& source : sources) {
            py::object holder = source;
            if (!is_a(source, T.table)) {
                auto it = by_scope_.find(source.ptr());
                if (it == by_scope_.end()) continue;
                holder = scopes_[it->second].expression.attr("parent");
                if (!is_a(holder, T.subquery)) continue;
            }
            py::object pivots = get_arg(holder, "pivots");
            if (!PyList_Check(pivots.ptr()) || PyList_GET_SIZE(pivots.ptr()) != 1) continue;
            py::object pivot = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pivots.ptr(), 0));
            if (!pivot_followed(pivot)) continue;  // the walk of the scope records it
            size_t index = pivots_.size();
            pivots_.push_back({before_turn(source, s), s, pivot.attr("alias"), pivot_columns(pivot), {}});
            pivot_of_source_[source.ptr()] = index;
            if (PyUnicode_GET_LENGTH(pivots_[index].alias.ptr()) > 0) info.pivot_aliases[pivots_[index].alias] = index;
        }
    }

    // What a turned source turns: a table that names a common table expression turns that expression's columns.
    py::object before_turn(const py::object& source, int s) {
        if (is_a(source, T.table) && is_a(get_arg(source, "this"), T.identifier) && !truthy(source.attr("db"))) {
            py::object cte = scopes_[s].scope.attr("cte_sources").attr("get")(source.attr("name"));
            if (py::isinstance(cte, scope_class_)) return cte;
        }
        return source;
    }

    // The source of scope `s` of that name, or null.
    py::object source_named(int s, py::handle name) {
        PyObject* found = PyDict_GetItemWithError(scopes_[s].sources.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(found);
    }

    // The PIVOT or UNPIVOT that a qualifier of scope `s` reads through: the one that turns its source `source`
    // (null: none), or the one of that alias; -1 when none.
    long turn_of(int s, py::handle qualifier, const py::object& source) {
        find_pivots(s);
        if (pivots_.empty()) return -1;
        if (source) {
            auto it = pivot_of_source_.find(source.ptr());
            return it == pivot_of_source_.end() ? -1 : static_cast<long>(it->second);
        }
        if (PyDict_GET_SIZE(scopes_[s].pivot_aliases.ptr()) == 0) return -1;
        PyObject* pivot = PyDict_GetItemWithError(scopes_[s].pivot_aliases.ptr(), qualifier.ptr());
        if (!pivot && PyErr_Occurred()) throw py::error_already_set();
        return pivot ? PyLong_AsLong(pivot) : -1;
    }

    // The names of the columns of a turned source, in order, or None when they are not known.
    py::object turned_names(size_t index) {
        py::object before = column_names(pivots_[index].source);
        if (before.is_none()) return before;
        py::list names;
        for (py::handle name : before)
            if (!pivots_[index].columns.consumed.contains(name)) names.append(name);
        for (py::handle name : pivots_[index].columns.made) names.append(name);
        return names;
    }

    // The PIVOT or UNPIVOT that turns `node`, a table or derived table of scope `s`'s FROM and joins; -1 when none
    // that is followed.
    long turn_at(int s, py::handle node) {
        py::object pivots = get_arg(node, "pivots");
        if (!PyList_Check(pivots.ptr()) || PyList_GET_SIZE(pivots.ptr()) != 1) return -1;
        py::str alias = py::handle(PyList_GET_ITEM(pivots.ptr(), 0)).attr("alias");
        return PyUnicode_GET_LENGTH(alias.ptr()) > 0 ? turn_of(s, alias, py::object()) : -1;
    }

    int from_pivot(size_t index, py::handle name) {
        // Copies: resolving a column may find further pivots, and `pivots_` then grows.
        py::object source = pivots_[index].source, made = pivots_[index].made;
        int scope = pivots_[index].scope;
        PyObject* known = PyDict_GetItemWithError(made.ptr(), name.ptr());
        if (known) return static_cast<int>(PyLong_AsLong(known));
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* how = PyDict_GetItemWithError(pivots_[index].columns.outputs.ptr(), name.ptr());
        if (!how) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (pivots_[index].columns.dropped.contains(name)) return -1;
            return from_source(source, name, scope);
        }
        int id = new_node();
        nodes_[id].display = str_concat(pivots_[index].alias, ".", name);
        made[py::reinterpret_borrow<py::object>(name)] = id;
        turned_steps(id, py::reinterpret_borrow<py::tuple>(how), source, scope);
        return id;
    }

    // The steps of an output of a turn to the columns it reads (`how`, as PivotColumns holds it) before the turn.
    void turned_steps(int output, py::tuple how, const py::object& source, int scope) {
        auto kind = static_cast<Kind>(how[0].cast<int>());
        for (py::handle column : py::list(how[1]))
            add_step(output, from_source(source, column, scope), step(kind));
        for (py::handle column : py::list(how[2]))
            add_step(output, from_source(source, column, scope), step(FILTER));
    }

    // The model as a PIVOT statement whose columns the data names (dynamic_pivot_columns).
    bool root_pivot() {
        std::optional<PivotColumns> columns =
            dynamic_pivot_columns(in_.tree, catalog_columns(in_.model_name), in_.catalog);
        if (!columns) return false;
        py::object source = get_arg(in_.tree, "this");
        for (auto [column, how] : columns->outputs)
            turned_steps(named_node(str_concat(in_.model_name, ".", column)), py::reinterpret_borrow<py::tuple>(how),
                         source, -1);
        return true;
    }

    // --- Reads ------------------------------------------------------------------------------------------------

    // What one column read gives: the column, the scope it stands in, the kind of step.
    using Sink = std::function<void(py::handle column, int scope, Kind kind)>;

    // A part of an expression still to read: an expression, a query nested in it, or a join of such a query.
    struct Read {
        enum What { EXPRESSION, QUERY, JOIN };
        py::object node;
        int scope;
        Kind kind;
        What what;
    };

    void push(std::deque<Read>& queue, py::object node, int scope, Kind kind, Read::What what = Read::EXPRESSION) {
        auto it = by_expression_.find(node.ptr());
        if (it != by_expression_.end()) {
            scope = it->second;
            if (scopes_[scope].query) what = Read::QUERY;
        }
        queue.push_back({std::move(node), scope, kind, what});
    }

    // Every column that `root`, an expression of scope `s`, reads, breadth-first, with the kind of step each gives
    // to what `root` computes: `kind` for the columns it reads itself. A query nested in it reads its select list
    // with `kind`, or nothing at all under EXISTS, which only asks whether a row exists. Under a projection the
    // query's WHERE, GROUP BY, HAVING, QUALIFY and join conditions keep their own kinds; under a clause every
    // column the query reads is that clause's.
    void reads(py::handle root, int s, Kind kind, const Sink& sink) {
        std::deque<Read> queue;
        queue.push_back({py::reinterpret_borrow<py::object>(root), s, kind, Read::EXPRESSION});
        while (!queue.empty()) {
            Read r = std::move(queue.front());
            queue.pop_front();
            if (r.what == Read::QUERY) {
                query_parts(r, queue);
            } else if (r.what == Read::JOIN) {
                join_parts(r, queue, sink);
            } else if (is_a(r.node, T.column)) {
                sink(r.node, r.scope, r.kind);
            } else if (is_a(r.node, T.filter) && (r.kind == AS_IS || r.kind == TRANSFORM)) {
                aggregate_filter_parts(r, queue);
            } else if (is_a(r.node, T.pivot)) {
                // Read through the columns that read its outputs.
            } else {
                for (auto& child : children(r.node)) push(queue, std::move(child), r.scope, r.kind);
            }
        }
    }

    void query_parts(const Read& query, std::deque<Read>& queue) {
        bool projection = query.kind == AS_IS || query.kind == TRANSFORM;
        bool exists = under_exists(query.node);
        py::object args = args_of(query.node);
        for (auto [key, value] : py::dict(args)) {
            Kind kind = query.kind;
            Read::What what = Read::EXPRESSION;
            if (key_is(key, "expressions")) {
                if (exists) continue;
            } else if (projection) {
                if (key_is(key, "where")) kind = FILTER;
                else if (key_is(key, "group")) kind = GROUP_BY;
                else if (key_is(key, "having")) kind = HAVING;
                else if (key_is(key, "qualify")) kind = QUALIFY;
                else if (key_is(key, "joins")) what = Read::JOIN;
            }
            std::vector<py::object> parts;
            add_child(parts, value.ptr());
            for (auto& part : parts) push(queue, std::move(part), query.scope, kind, what);
            if (projection && key_is(key, "group"))
                for (auto& grouped : all_grouped(query.node, value, query.scope))
                    push(queue, std::move(grouped), query.scope, GROUP_BY);
        }
    }

    // agg(...) FILTER (WHERE ...) under a projection: the condition filters the rows the aggregate reads.
    void aggregate_filter_parts(const Read& filtered, std::deque<Read>& queue) {
        py::object args = args_of(filtered.node);
        for (auto [key, value] : py::dict(args)) {
            std::vector<py::object> parts;
            add_child(parts, value.ptr());
            Kind kind = key_is(key, "expression") ? FILTER : filtered.kind;
            for (auto& part : parts) push(queue, std::move(part), filtered.scope, kind);
        }
    }

    void join_parts(const Read& join, std::deque<Read>& queue, const Sink& sink) {
        py::object args = args_of(join.node);
        for (auto [key, value] : py::dict(args)) {
            if (key_is(key, "on")) {
                join_condition_reads(py::reinterpret_borrow<py::object>(value), join.scope, sink);
                continue;
            }
            std::vector<py::object> parts;
            add_child(parts, value.ptr());
            for (auto& part : parts) push(queue, std::move(part), join.scope, join.kind);
        }
    }

    static bool key_is(py::handle key, const char* name) {
        return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
    }

    static bool under_exists(py::handle query) {
        py::object up = query.attr("parent");
        while (is_a(up, T.subquery) || is_a(up, T.paren)) up = up.attr("parent");
        return is_a(up, T.exists);
    }

    // GROUP BY ALL groups by every projection of the query that is no aggregate; otherwise nothing here (the
    // grouping expressions are the GROUP BY's own).
    std::vector<py::object> all_grouped(py::handle query, py::handle group, int s) {
        std::vector<py::object> grouped;
        if (!is_a(group, T.group) || !truthy(get_arg(group, "all"))) return grouped;
        for (py::handle projection : query.attr("selects"))
            if (!aggregate(projection, s)) grouped.push_back(py::reinterpret_borrow<py::object>(projection));
        return grouped;
    }

    // Whether the projection aggregates: an aggregate function in it, outside nested queries. The function a
    // window applies is no aggregate of the query, though its arguments may hold one (sum(sum(x)) over ()).
    bool aggregate(py::handle projection, int s) {
        bool found = false;
        walk(projection, [&](const py::object& n) {
            if (found) return false;
            auto it = by_expression_.find(n.ptr());
            if (it != by_expression_.end() && it->second != s) return false;
            if (is_a(n, T.agg_func)) {
                py::object parent = n.attr("parent");
                found = !(is_a(parent, T.window) && get_arg(parent, "this").is(n));
            }
            return !found;
        });
        return found;
    }

    // A join condition's conjuncts: one that relates two relations of the scope gives join keys; one on a single
    // relation is a filter.
    void join_condition_reads(py::handle condition, int s, const Sink& sink) {
        if (condition.is_none()) return;
        std::vector<py::object> pending{py::reinterpret_borrow<py::object>(condition)};
        while (!pending.empty()) {
            py::object c = std::move(pending.back());
            pending.pop_back();
            if (is_a(c, T.and_)) {
                pending.push_back(get_arg(c, "expression"));
                pending.push_back(get_arg(c, "this"));
                continue;
            }
            if (is_a(c, T.paren)) {
                pending.push_back(get_arg(c, "this"));
                continue;
            }
            std::vector<std::pair<py::object, int>> columns;
            std::vector<py::str> relations;
            reads(c, s, FILTER, [&](py::handle col, int cs, Kind) {
                columns.emplace_back(py::reinterpret_borrow<py::object>(col), cs);
                if (cs != s) return;
                py::str qualifier(col.attr("table"));
                for (auto& r : relations)
                    if (r.equal(qualifier)) return;
                relations.push_back(qualifier);
            });
            Kind kind = relations.size() >= 2 ? JOIN_KEY : FILTER;
            for (auto& [col, cs] : columns) sink(col, cs, kind);
        }
    }

    // --- Steps of one scope ------------------------------------------------------------------------------------

    void scope_edges(int s) {
        const ScopeInfo& info = scopes_[s];
        std::vector<py::object> wheres, groups, havings, qualifies, joins, windows;
        walk(info.expression, [&](const py::object& n) {
            if (n.ptr() != info.expression.ptr() && by_expression_.count(n.ptr())) return false;  // a child scope
            if (is_a(n, T.column)) return false;
            // An aggregate's FILTER (WHERE ...) is no WHERE of the query: the projection reads it.
            if (is_a(n, T.filter)) return false;
            if (is_a(n, T.where)) wheres.push_back(n);
            else if (is_a(n, T.group)) groups.push_back(n);
            else if (is_a(n, T.having)) havings.push_back(n);
            else if (is_a(n, T.qualify)) qualifies.push_back(n);
            else if (is_a(n, T.join)) joins.push_back(n);
            else if (is_a(n, T.window)) windows.push_back(n);
            else if (is_a(n, T.pivot)) {
                pivoted_ = pivoted_ || !pivot_followed(n);
                return false;  // read through the columns that read its outputs
            }
            return true;
        });

        // Columns are resolved where a projection first reads them, so the model's columns are met in the order
        // of its edges: each projection's own columns, its named windows', then its scope's clause columns.

        // Clause columns, in the order WHERE, GROUP BY, HAVING, QUALIFY, join conditions.
        std::vector<Pending> clause_columns;
        Sink to_clauses = [&](py::handle col, int cs, Kind kind) {
            clause_columns.push_back({py::reinterpret_borrow<py::object>(col), cs, step(kind)});
        };
        auto clause = [&](const std::vector<py::object>& found, Kind kind) {
            for (auto& c : found) reads(c, s, kind, to_clauses);
        };
        clause(wheres, FILTER);
        for (auto& group : groups) {
            reads(group, s, GROUP_BY, to_clauses);
            for (auto& grouped : all_grouped(info.expression, group, s)) reads(grouped, s, GROUP_BY, to_clauses);
        }
        clause(havings, HAVING);
        clause(qualifies, QUALIFY);
        for (auto& join : joins) join_condition_reads(get_arg(join, "on"), s, to_clauses);
        LazyColumns clauses{std::move(clause_columns), {}};

        // Named windows (WINDOW w AS (...)): the columns each one reads.
        py::dict window_index;
        std::vector<LazyColumns> window_columns;
        for (auto& w : windows) {
            py::str name = w.attr("name");
            if (PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
            std::vector<Pending> columns;
            reads(w, s, TRANSFORM, [&](py::handle c, int cs, Kind) {
                columns.push_back({py::reinterpret_borrow<py::object>(c), cs, step(TRANSFORM)});
            });
            window_index[name] = window_columns.size();
            window_columns.push_back(LazyColumns{std::move(columns), {}});
        }

        py::list selects = projections(s);
        std::vector<int> to_owner = owner_positions(s);
        for (size_t i = 0; i < selects.size(); ++i) {
            int position = to_owner.empty() ? static_cast<int>(i) : to_owner[i];
            int output = position < 0 ? -1 : output_node(info.owner, static_cast<size_t>(position));
            if (output < 0) continue;
            py::object sel = selects[i];
            reads(sel, s, projection_kind(sel),
                  [&](py::handle c, int cs, Kind kind) { add_step(output, resolve(c, cs), step(kind)); });
            if (!window_columns.empty())
                for (auto& w : find_all(sel, T.window)) {
                    py::str alias = w.attr("alias");
                    PyObject* at = PyDict_GetItemWithError(window_index.ptr(), alias.ptr());
                    if (!at) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                        continue;
                    }
                    add_steps(output, window_columns[PyLong_AsSize_t(at)]);
                }
            add_steps(output, clauses);
        }
    }

    void add_steps(int output, LazyColumns& columns) {
        for (auto& c : columns.pending) columns.targets.emplace_back(resolve(c.column, c.scope), c.states);
        columns.pending.clear();
        for (auto& [target, states] : columns.targets) add_step(output, target, states);
    }

    // --- Reduction ---------------------------------------------------------------------------------------------

    py::str display(int id) {
        const Node& n = nodes_[id];
        if (n.name) return n.name;
        if (n.display) return n.display;
        const ScopeInfo& owner = scopes_[n.scope];
        py::object scope_name = py::str("");
        py::object parent = owner.expression.attr("parent");
        if (is_a(parent, T.cte) || is_a(parent, T.subquery) || is_a(parent, T.lateral))
            scope_name = parent.attr("alias");
        return str_concat(scope_name, ".", output_names(n.scope)[n.position]);
    }

    using Reach = std::vector<std::pair<int, States>>;

    // Adds `states` for `target` to `acc`; `slot` holds each target's place in `acc` (-1: none yet).
    static void merge(Reach& acc, std::vector<int>& slot, int target, States states) {
        if (slot[target] < 0) {
            slot[target] = static_cast<int>(acc.size());
            acc.emplace_back(target, states);
        } else {
            acc[slot[target]].second |= states;
        }
    }

    // The relation columns each inner column reaches through inner columns, with the states of those paths.
    // Returns false, with `cycle` set, when the inner columns form a cycle.
    bool close(int start, std::vector<uint8_t>& state, std::vector<Reach>& reach, std::vector<int>& slot,
               py::object& cycle) {
        std::vector<std::pair<int, size_t>> path{{start, 0}};
        state[start] = 1;
        while (!path.empty()) {
            int v = path.back().first;
            size_t& next = path.back().second;
            if (next < out_[v].size()) {
                int w = out_[v][next++].first;
                if (nodes_[w].kept || state[w] == 2) continue;
                if (state[w] == 1) {
                    py::list pairs;
                    size_t from = 0;
                    while (path[from].first != w) ++from;
                    for (size_t i = from; i < path.size(); ++i) {
                        int u = path[i].first, x = i + 1 < path.size() ? path[i + 1].first : w;
                        pairs.append(py::make_tuple(display(u), display(x)));
                    }
                    cycle = pairs;
                    return false;
                }
                state[w] = 1;
                path.emplace_back(w, 0);
                continue;
            }
            Reach acc;
            for (auto& [w, states] : out_[v]) {
                if (nodes_[w].kept) merge(acc, slot, w, states);
                else
                    for (auto& [x, more] : reach[w]) merge(acc, slot, x, compose(states, more));
            }
            for (auto& [x, states] : acc) slot[x] = -1;
            reach[v] = std::move(acc);
            state[v] = 2;
            path.pop_back();
        }
        return true;
    }

    // The model's edges: for each of its output columns, the relation columns it reaches, with the kinds of the
    // paths that lead there, cut down to the kinds the filters enable.
    ModelEdges reduce() {
        ModelEdges result;
        uint8_t enabled = 0;
        for (int k = 0; k < N_KINDS; ++k)
            if (in_.enabled(static_cast<Kind>(k))) enabled |= static_cast<uint8_t>(1u << k);
        size_t n = nodes_.size();
        std::vector<uint8_t> state(n, 0);  // inner columns: 0 not reached yet, 1 on the current path, 2 closed
        std::vector<Reach> reach(n);
        std::vector<int> slot(n, -1);
        for (size_t u = 0; u < n; ++u) {
            if (!nodes_[u].kept || out_[u].empty()) continue;
            for (auto& [v, states] : out_[u])
                if (!nodes_[v].kept && state[v] == 0 && !close(v, state, reach, slot, result.cycle)) return result;
            Reach acc;
            for (auto& [v, states] : out_[u]) {
                if (nodes_[v].kept) merge(acc, slot, v, states);
                else
                    for (auto& [x, more] : reach[v]) merge(acc, slot, x, compose(states, more));
            }
            for (auto& [x, states] : acc) {
                slot[x] = -1;
                uint8_t kinds = kinds_of(states) & enabled;
                if (x != static_cast<int>(u) && kinds) result.edges.push_back({static_cast<int>(u), x, kinds});
            }
        }
        // Nodes are the ends of the edges, in the order the model's columns were first met.
        std::vector<int> position(n, -1);
        for (auto& e : result.edges) position[e.from] = position[e.to] = 0;
        for (size_t u = 0; u < n; ++u) {
            if (position[u] < 0) continue;
            position[u] = static_cast<int>(result.nodes.size());
            result.nodes.push_back(py::reinterpret_borrow<py::str>(nodes_[u].name));
        }
        for (auto& e : result.edges) {
            e.from = position[e.from];
            e.to = position[e.to];
        }
        return result;
    }

    const ModelInput& in_;
    py::str marker_, dot_;
    py::object scope_class_;
    std::vector<ScopeInfo> scopes_;
    std::unordered_map<PyObject*, int> by_scope_, by_expression_;
    int root_ = -1;
    std::vector<Node> nodes_;
    std::vector<std::vector<std::pair<int, States>>> out_;
    std::unordered_map<uint64_t, size_t> step_at_;
    py::dict text_nodes_, function_nodes_;
    py::object model_names_;  // a list of the model's output names; null until needed
    std::vector<bool> from_catalog_;  // per output: named by the catalog
    py::object stale_catalog_;
    bool by_name_ = false;  // a set operation BY NAME
    bool pivoted_ = false;  // a PIVOT or UNPIVOT whose columns are not known
    std::vector<Pivot> pivots_;
    std::unordered_map<PyObject*, size_t> pivot_of_source_;
};

}  // namespace

ModelEdges model_lineage(const ModelInput& in) { return ModelGraph(in).run(); }

}  // namespace zv::lineage
