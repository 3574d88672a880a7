#include "zolvane/cli/lineage/walk/model_scopes.hpp"

#include <Python.h>

#include <numeric>
#include <utility>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/qualification/qualification_marks.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/sql/warehouse_names.hpp"
#include "zolvane/cli/lineage/walk/alias_column_lists.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;
using namespace pybind11::literals;

namespace {

// The Star node of a star projection: * itself, or the star of t.*.
py::object star_of(py::handle star) {
    return is_a(star, T.star) ? py::reinterpret_borrow<py::object>(star) : get_arg(star, "this");
}

py::list selects_of(py::handle query) {
    auto selects = py::reinterpret_steal<py::list>(PySequence_List(query.attr("selects").ptr()));
    if (!selects) throw py::error_already_set();
    return selects;
}

// Appends a column of each name, qualified by `qualifier`; false when the names are not known.
bool qualified_columns(const py::object& names, py::handle qualifier, py::list& out) {
    if (names.is_none() || py::len(names) == 0) return false;
    py::object column = import_from("sqlglot.expressions", "column");
    for (py::handle name : names) out.append(column(name, "table"_a = qualifier));
    return true;
}

}  // namespace

ModelScopes::ModelScopes(py::handle tree, py::handle catalog, py::handle model_name)
    : tree_(tree),
      catalog_(catalog),
      model_name_(model_name),
      scope_class_(import_from("sqlglot.optimizer.scope", "Scope")) {}

void ModelScopes::collect(py::handle root) {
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
    // A model written in parentheses, `(select ...)`: the query inside gives the model's columns.
    if (is_a(scopes_[root_].expression, T.subquery)) {
        auto it = by_expression_.find(scopes_[root_].expression.attr("unnest")().ptr());
        if (it != by_expression_.end()) root_ = it->second;
    }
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

int ModelScopes::of_source(const py::object& source) const {
    if (!source || !py::isinstance(source, scope_class_)) return -1;
    return of_expression(source.attr("expression"));
}

py::object ModelScopes::item_named(int s, py::handle name) const {
    py::object selected = scopes_[s].scope.attr("selected_sources").attr("get")(name);
    return selected.is_none() ? py::object() : py::object(py::reinterpret_borrow<py::tuple>(selected)[0]);
}

bool ModelScopes::by_name(int s) const {
    return is_a(scopes_[s].expression, T.set_operation) && truthy(get_arg(scopes_[s].expression, "by_name"));
}

// The scope of a set operation's first branch (`key` "this"), whose projections name its outputs, or of its
// second (`key` "expression"); -1 when not known.
int ModelScopes::branch(int s, const char* key) const {
    return of_expression(get_arg(scopes_[s].expression, key).attr("unnest")());
}

// Whether an owner's projections are being made: a query that reads itself (a recursive common table
// expression) through a star.
bool ModelScopes::computing(int owner) const {
    for (int s = owner; s >= 0; s = is_a(scopes_[s].expression, T.set_operation) ? first_branch(s) : -1)
        if (scopes_[s].computing) return true;
    return false;
}

py::list ModelScopes::projections(int s) {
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
void ModelScopes::add_new_names(int s, int first, int second, py::list& made, std::vector<int>& origins) {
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

// The preparation leaves every star of a query standing when one of them reads a source that repeats a
// name: each is replaced here by the columns it reads, named as that source's outputs are named.
py::list ModelScopes::with_stars_expanded(int s, const py::list& selects) {
    py::list expanded;
    std::vector<size_t> left;
    for (py::handle p : selects) {
        bool star = is_star(p);
        if (star && expand_star(s, p, expanded)) continue;
        if (star) left.push_back(expanded.size());
        expanded.append(p);
    }
    if (left.empty() || (left.size() == 1 && expand_by_catalog(s, left[0], expanded))) return expanded;
    scopes_[s].star_left = true;
    // The queries reading this one name the fields its struct stars give, by name: neither the model's own query
    // nor a branch of a set operation (read by position) is read so.
    if (s == root_ || scopes_[s].owner != s)
        for (size_t at : left)
            if (struct_star(s, expanded[at]).is) struct_star_unfollowed(expanded[at]);
    return expanded;
}

// The model's own query with one star left standing: the catalog's columns at the star's place are the ones it
// gives, as many as the catalog lists beyond the other projections.
bool ModelScopes::expand_by_catalog(int s, size_t at, py::list& selects) {
    if (s != root_) return false;
    py::object catalog = catalog_columns(model_name_);
    if (catalog.is_none() || py::len(catalog) < selects.size()) return false;
    py::object star = selects[at];
    py::list columns;
    for (size_t i = at; i < at + py::len(catalog) + 1 - selects.size(); ++i) {
        py::object column = star_column(s, star, catalog[py::int_(i)]);
        if (!column) return false;
        columns.append(column);
    }
    py::list made;
    for (size_t i = 0; i < selects.size(); ++i) {
        if (i != at) made.append(selects[i]);
        else
            for (py::handle c : columns) made.append(c);
    }
    selects = made;
    return true;
}

// The names of the sources a standing star reads, or nothing when what it gives is not the sources' columns as
// they are (REPLACE or RENAME).
std::vector<py::object> ModelScopes::star_sources(int s, py::handle star) {
    std::vector<py::object> names;
    py::object star_node = star_of(star);
    if (truthy(get_arg(star_node, "replace")) || truthy(get_arg(star_node, "rename"))) return names;
    if (is_a(star, T.column)) {
        py::object table = get_arg(star, "table");
        if (!table.is_none()) names.push_back(name_of(table));
        return names;
    }
    return selected_names(s);
}

std::vector<py::object> ModelScopes::selected_names(int s) const {
    std::vector<py::object> names;
    for (auto [name, selection] : py::dict(scopes_[s].scope.attr("selected_sources")))
        names.push_back(py::reinterpret_borrow<py::object>(name));
    return names;
}

py::object ModelScopes::star_column(int s, py::handle star, py::handle name) {
    StructStar over = struct_star(s, star);
    if (!over.is) return placed_column(s, star_sources(s, star), name);
    // REPLACE computes a field anew; any other, renamed or not, is computed from the struct.
    for (py::handle replaced : list_arg(star_of(star), "replace"))
        if (py::str(replaced.attr("alias")).equal(name)) return py::reinterpret_borrow<py::object>(replaced);
    if (!over.column) {
        struct_star_unfollowed(star);
        return {};
    }
    py::module_ exp = py::module_::import("sqlglot.expressions");
    py::object field = exp.attr("Dot")("this"_a = over.column, "expression"_a = exp.attr("to_identifier")(name));
    return exp.attr("alias_")(field, name);
}

// DuckDB reads `q.*`, where no source of the query is named `q`, as the star of a struct column `q` of one of its
// sources, else (in a subquery) as the star of a relation `q` of an enclosing query.
ModelScopes::StructStar ModelScopes::struct_star(int s, py::handle star) {
    StructStar found;
    if (!is_a(star, T.column)) return found;
    py::object table = get_arg(star, "table");
    if (table.is_none() || !get_arg(star, "db").is_none()) return found;
    py::str name = name_of(table);
    if (source_named(s, name) || turn_of(s, name, py::object()) >= 0) return found;
    int unknowns = 0;
    py::object column = placed_column(s, selected_names(s), name, &unknowns);
    bool listed = column && unknowns == 0;
    bool enclosing = false;
    for (int at = s; !enclosing && truthy(scopes_[at].scope.attr("can_be_correlated")) && scopes_[at].parent >= 0;)
        enclosing = static_cast<bool>(source_named(at = scopes_[at].parent, name));
    if (enclosing && unknowns == 0 && !listed) return found;  // no source here may hold a column `q`
    found.is = true;
    // Beside an enclosing relation `q`, a source whose columns are not known may hold `q` or not.
    if (listed || !enclosing) found.column = column;
    return found;
}

void ModelScopes::struct_star_unfollowed(py::handle star) {
    py::str text = str_concat(name_of(get_arg(star, "table")), ".", py::str("*"));
    if (!unfollowed_struct_stars_.contains(text)) unfollowed_struct_stars_.append(text);
}

// The column `name` of the sources `names` of scope `s`: of one whose columns are known that lists it, else of
// the one whose columns are not known; null when it cannot be placed. `unknowns`, when given, is set to the
// number of sources whose columns are not known, or 0 when a known one lists it.
py::object ModelScopes::placed_column(int s, const std::vector<py::object>& names, py::handle name, int* unknowns) {
    py::object unknown;
    int count = 0;
    if (unknowns) *unknowns = 0;
    for (auto& source : names) {
        py::list columns;
        if (!source_columns(s, source, columns)) {
            unknown = source;
            ++count;
            continue;
        }
        for (py::handle c : columns)
            if (py::str(c.attr("name")).equal(name)) return py::reinterpret_borrow<py::object>(c);
    }
    if (unknowns) *unknowns = count;
    if (count != 1) return {};
    return import_from("sqlglot.expressions", "column")(name, "table"_a = unknown);
}

// Appends the columns the star `star` of scope `s` reads; false when they are not all known.
bool ModelScopes::expand_star(int s, py::handle star, py::list& out) {
    py::object star_node = star_of(star);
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
    if (selected.size() > 1 && may_merge_joins(tree_)) return false;
    py::list columns;
    for (auto [name, selection] : selected) {
        // A turned source reads as its PIVOT or UNPIVOT, whose alias qualifies its columns.
        long turn = turn_at(s, py::reinterpret_borrow<py::tuple>(selection)[0]);
        bool known = turn >= 0 ? qualified_columns(turned_names(static_cast<size_t>(turn)), turned_[turn].alias,
                                                   columns)
                               : source_columns(s, name, columns);
        if (!known) return false;
    }
    for (py::handle c : columns) out.append(c);
    return true;
}

// Appends a column for each output of the source `name` of scope `s`; false when they are not known.
bool ModelScopes::source_columns(int s, py::handle name, py::list& out) {
    py::object source = source_named(s, name);
    if (!source) return false;
    long turn = turn_of(s, name, source);
    return qualified_columns(turn >= 0 ? turned_names(static_cast<size_t>(turn)) : column_names(source), name,
                             out);
}

// The names of the columns of a source (a Table or a Scope), in order, or None when they are not known.
py::object ModelScopes::column_names(const py::object& source) {
    if (is_a(source, T.table)) {
        if (!is_a(get_arg(source, "this"), T.identifier)) return py::none();
        return renamed_by_alias(source, catalog_columns(source.attr("name")));
    }
    int found = of_source(source);
    if (found < 0 || scopes_[found].udtf) return py::none();
    int owner = scopes_[found].owner;
    if (computing(owner)) return py::none();
    projections(owner);
    if (scopes_[owner].star_left) return py::none();
    return output_names(owner);
}

py::list ModelScopes::output_names(int owner) {
    if (scopes_[owner].names) return scopes_[owner].names;
    py::list made = projections(owner);
    py::list names(made.size());
    for (size_t i = 0; i < made.size(); ++i) names[i] = made[i].attr("alias_or_name");
    py::list named = warehouse_names(names);
    scopes_[owner].names = named;
    return named;
}

long ModelScopes::output_position(int owner, py::handle name) {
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

std::vector<int> ModelScopes::owner_positions(int s) {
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

bool ModelScopes::only_filters(int s) const {
    for (int at = s; scopes_[at].side_of >= 0; at = scopes_[at].side_of) {
        int up = scopes_[at].side_of;
        // EXCEPT and INTERSECT are the set operations besides UNION.
        if (!is_a(scopes_[up].expression, T.union_) && first_branch(up) != at) return true;
    }
    return false;
}

py::str ModelScopes::output_display(int owner, py::handle name) const {
    py::object scope_name = py::str("");
    py::object parent = scopes_[owner].expression.attr("parent");
    if (is_a(parent, T.cte) || is_a(parent, T.subquery) || is_a(parent, T.lateral))
        scope_name = parent.attr("alias");
    return str_concat(scope_name, ".", name);
}

py::object ModelScopes::catalog_columns(py::handle relation) const {
    py::object columns = catalog_.attr("get")(relation);
    if (columns.is_none()) return columns;
    return py::list(columns);
}

}  // namespace zv::lineage
