#include "zolvane/cli/lineage/column_sets/spread_probe.hpp"

#include <algorithm>

#include "zolvane/cli/lineage/pivots/unpivot_spreads.hpp"
#include "zolvane/cli/lineage/qualification/probe_qualification.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The aliases of the probe's bounds between the columns of each spread.
const char* const kBound = "zolvane_spread_bound";

const Spread* spread_of(const std::vector<const Spread*>& spreads, py::handle item) {
    for (const Spread* s : spreads)
        if (s->item.is(item)) return s;
    return nullptr;
}

// Takes the column list off the alias of the derived table or common table expression whose query is `query`: it
// names the query's outputs by their positions, which the probe's bounds would take.
void drop_listed_names(py::handle query) {
    py::object holder = query.attr("parent");
    if (holder.is_none() || !(is_a(holder, T.subquery) || is_a(holder, T.cte))) return;
    py::object alias = get_arg(holder, "alias");
    if (!alias.is_none() && is_a(alias, T.expression)) alias.attr("set")("columns", py::none());
}

}  // namespace

py::object aliased(py::handle exp, py::handle node, py::handle name) {
    py::object identifier = is_a(name, T.identifier) ? name.attr("copy")() : exp.attr("to_identifier")(name);
    return exp.attr("Alias")(py::arg("this") = node, py::arg("alias") = identifier);
}

bool SpreadProbe::qualify(const std::vector<Spread>& ready) {
    py::object probe = tree_.attr("copy")();
    std::vector<py::object> selects = find_all(tree_, T.select), probe_selects = find_all(probe, T.select);
    std::unordered_map<PyObject*, size_t> index;
    for (size_t i = 0; i < selects.size(); ++i) index.emplace(selects[i].ptr(), i);
    for (auto& s : ready) {
        if (queries_.empty() || !queries_.back().select.is(s.select)) queries_.push_back({s.select, {}, {}});
        queries_.back().spreads.push_back(&s);
    }
    for (Query& query : queries_) {
        py::object copy = probe_selects.at(index.at(query.select.ptr()));
        copy.attr("set")("expressions", probe_list(query, copy, probe));
        drop_listed_names(copy);
        query.probed = copy;
    }
    if (!qualify_probe(g_, probe, schema_, dialect_)) return false;
    if (spellings_.spelled()) probe_scopes_ = scopes_by_expression(probe);
    return true;
}

// The select list of `copy`, the probe's copy of `query`: its own projections, those of its spreads as NULL, then
// each spread's star after a bound, and a last bound.
py::list SpreadProbe::probe_list(const Query& query, const py::object& copy, const py::object& probe) {
    py::list original = list_arg(query.select, "expressions"), copied = list_arg(copy, "expressions");
    py::list probe_list;
    for (size_t j = 0; j < original.size(); ++j) {
        const Spread* spread = spread_of(query.spreads, original[j]);
        if (!spread) {
            probe_list.append(copied[j]);
            continue;
        }
        py::object null = exp_.attr("Null")();
        probe_list.append(is_a(original[j], T.alias) ? aliased(exp_, null, get_arg(original[j], "alias")) : null);
    }
    for (const Spread* s : query.spreads) {
        probe_list.append(bound());
        py::object star = s->star.attr("copy")();
        if (s->unpivot) {
            if (pivots_.empty()) {
                pivots_ = find_all(tree_, T.pivot);
                probe_pivots_ = find_all(probe, T.pivot);
            }
            size_t at = std::find_if(pivots_.begin(), pivots_.end(),
                                     [&](const py::object& p) { return p.is(s->unpivot); }) -
                        pivots_.begin();
            star = star_before_unpivot(exp_, probe_pivots_.at(at), star);
        }
        probe_list.append(star);
    }
    probe_list.append(bound());
    return probe_list;
}

py::object SpreadProbe::bound() { return aliased(exp_, exp_.attr("Literal").attr("number")(0), py::str(kBound)); }

std::vector<std::vector<Given>> SpreadProbe::columns(const Query& query) const {
    py::object scope = scope_of(query.probed);
    std::vector<std::vector<Given>> columns;
    bool inside = false;
    for (py::handle p : list_arg(query.probed, "expressions")) {
        if (py::str(p.attr("alias_or_name")).equal(py::str(kBound))) {
            columns.emplace_back();
            inside = true;
            continue;
        }
        if (!inside) continue;
        py::object value = is_a(p, T.alias) ? get_arg(p, "this") : py::reinterpret_borrow<py::object>(p);
        if (!is_a(value, T.subquery)) {
            columns.back().push_back(given(p, value, scope));
            continue;
        }
        // An UNPIVOT's source, selected by a subquery (star_before_unpivot).
        py::object inner_query = get_arg(value, "this");
        py::object inner_scope = scope_of(inner_query);
        for (py::handle q : list_arg(inner_query, "expressions")) {
            py::object inner = is_a(q, T.alias) ? get_arg(q, "this") : py::reinterpret_borrow<py::object>(q);
            columns.back().push_back(given(q, inner, inner_scope));
        }
    }
    return columns;
}

// The scope of a query of the qualified probe, or None when names are not spelled.
py::object SpreadProbe::scope_of(py::handle query) const {
    auto at = probe_scopes_.find(query.ptr());
    return at == probe_scopes_.end() ? py::none() : at->second;
}

// A column a spread selects among: the projection `p` of the qualified probe, which is `value`, in `scope`.
Given SpreadProbe::given(py::handle p, py::object value, py::handle scope) const {
    py::object name = p.attr("alias_or_name");
    py::object spelling = is_a(value, T.column) && !scope.is_none() ? spellings_.of_column(value, scope) : name;
    return {name, std::move(value), spelling};
}

}  // namespace zv::lineage
