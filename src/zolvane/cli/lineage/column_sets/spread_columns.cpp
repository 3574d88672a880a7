#include "zolvane/cli/lineage/column_sets/spread_columns.hpp"

#include <Python.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/column_sets/column_name_filters.hpp"
#include "zolvane/cli/lineage/column_sets/unpacked_columns.hpp"
#include "zolvane/cli/lineage/pivots/unpivot_spreads.hpp"
#include "zolvane/cli/lineage/qualification/probe_qualification.hpp"
#include "zolvane/cli/lineage/qualification/qualification_marks.hpp"
#include "zolvane/cli/lineage/sql/column_spellings.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The mark, in the `meta` of a projection left as written and of the tree that holds it.
const char* const kUnfollowed = "zolvane_unfollowed_spread";
// The aliases of the probe's bounds between the columns of each spread.
const char* const kBound = "zolvane_spread_bound";

bool marked(py::handle node) {
    py::object meta = node.attr("meta");
    return PyDict_Check(meta.ptr()) && py::reinterpret_borrow<py::dict>(meta).contains(kUnfollowed);
}

// A projection or a WHERE condition that gives a set of columns.
struct Spread {
    py::object select;  // the query it stands in
    py::object item;    // the projection as the select list holds it, or the Where
    py::object inner;   // what it computes: the projection without its alias, or the condition
    py::object spread;  // the node each column takes the place of: a COLUMNS node, or the star filter
    py::object star;    // the star whose columns it selects among
    py::object filter;  // what selects among them: COLUMNS' argument or the star filter; null: every column
    bool star_filter = false;
    py::object unpivot;  // an entry of this UNPIVOT's IN list: the columns are its source's
    bool unpacked = false;  // *COLUMNS(...): the columns are arguments of one expression
};

// The COLUMNS nodes under `node`, nested queries left out.
std::vector<py::object> columns_nodes(py::handle node) {
    std::vector<py::object> found;
    walk(node, [&](const py::object& n) {
        if (is_a(n, T.select) || is_a(n, T.subquery)) return false;
        if (is_a(n, T.columns)) {
            found.push_back(n);
            return false;
        }
        return true;
    });
    return found;
}

class Rewrite {
public:
    Rewrite(py::dict g, py::handle tree, py::handle schema, py::handle dialect, py::handle written_sql,
            py::handle spellings)
        : g_(g),
          exp_(global(g, "exp")),
          tree_(tree),
          schema_(schema),
          dialect_(dialect),
          written_sql_(written_sql),
          spellings_(spellings, written_sql) {}

    py::list run() {
        for (;;) {
            std::vector<Spread> spreads = find();
            if (spreads.empty()) break;
            std::vector<Spread> ready = ready_ones(spreads);
            if (ready.empty()) {  // each waits for another (a query that reads itself)
                for (auto& s : spreads)
                    if (!marked(s.item)) leave(s, s.spread);
                break;
            }
            expand(ready);
        }
        return texts_;
    }

private:
    // The spreads still to follow, in the order of their queries.
    std::vector<Spread> find() {
        std::vector<Spread> found;
        for (auto& select : find_all(tree_, T.select)) {
            for (py::handle p : list_arg(select, "expressions")) {
                py::object inner = is_a(p, T.alias) ? get_arg(p, "this") : py::reinterpret_borrow<py::object>(p);
                if (py::object star = filtered_star(inner)) {
                    py::object item = py::reinterpret_borrow<py::object>(p);
                    if (!marked(item)) found.push_back({select, item, inner, inner, star, inner, true});
                    continue;
                }
                add(found, select, p, inner);
            }
            py::object where = get_arg(select, "where");
            if (!where.is_none()) add(found, select, where, get_arg(where, "this"));
            for (auto& [unpivot, spread] : unpivot_spreads(select)) add(found, select, spread, spread, unpivot);
        }
        return found;
    }

    void add(std::vector<Spread>& found, const py::object& select, py::handle item, const py::object& inner,
             const py::object& unpivot = {}) {
        std::vector<py::object> nodes = columns_nodes(inner);
        if (nodes.empty() || marked(item)) return;
        Spread s{select, py::reinterpret_borrow<py::object>(item), inner, nodes[0], {}, {}, false, unpivot};
        // DuckDB refuses two different COLUMNS in one expression, and *COLUMNS(...) anywhere but among arguments.
        for (auto& other : nodes)
            if (!other.equal(nodes[0])) return leave(s, inner);
        s.unpacked = unpacked(nodes[0]);
        if (s.unpacked && (inner.is(nodes[0]) || !unpacks_into_arguments(nodes[0]))) return leave(s, nodes[0]);
        py::object argument = get_arg(nodes[0], "this");
        if (is_star(argument)) {
            s.star = argument;
        } else {
            s.star = exp_.attr("Star")();
            s.filter = argument;
        }
        found.push_back(std::move(s));
    }

    // Leaves a spread as written, marked, and notes `shown` for the record.
    void leave(const Spread& s, py::handle shown) {
        py::str mark(kUnfollowed);
        s.item.attr("meta")[mark] = py::bool_(true);
        tree_.attr("meta")[mark] = py::bool_(true);
        left_.push_back(s.select);
        texts_.append(shown.attr("sql")(py::arg("dialect") = dialect_));
    }

    // The spreads whose columns can be told now: those of queries that read no query with a spread still to follow
    // (a spread over such a query waits for it; one over a query left as written is left as well).
    std::vector<Spread> ready_ones(const std::vector<Spread>& spreads) {
        std::unordered_set<PyObject*> pending, left;
        for (auto& s : spreads) pending.insert(s.select.ptr());
        for (auto& l : left_) left.insert(l.ptr());
        if (pending.size() == 1 && left.empty()) return spreads;
        std::unordered_map<PyObject*, py::object> scope_of = scopes(tree_);
        std::vector<Spread> ready;
        for (auto& s : spreads) {
            auto at = scope_of.find(s.select.ptr());
            Reads reads = at == scope_of.end() ? Reads::NOTHING_PENDING : reads_of(at->second, pending, left);
            if (reads == Reads::NOTHING_PENDING) ready.push_back(s);
            else if (reads == Reads::LEFT) leave(s, s.spread);
        }
        return ready;
    }

    enum class Reads { NOTHING_PENDING, PENDING, LEFT };

    // What the queries a scope selects from (through their own sources) hold.
    Reads reads_of(const py::object& scope, const std::unordered_set<PyObject*>& pending,
                   const std::unordered_set<PyObject*>& left) {
        py::object scope_class = import_from("sqlglot.optimizer.scope", "Scope");
        std::vector<py::object> stack;
        auto push_sources = [&](py::handle s) {
            for (auto [name, selected] : py::dict(s.attr("selected_sources"))) {
                py::object source = py::reinterpret_borrow<py::tuple>(selected)[1];
                if (py::isinstance(source, scope_class)) stack.push_back(source);
            }
        };
        push_sources(scope);
        std::unordered_set<PyObject*> seen;
        Reads reads = Reads::NOTHING_PENDING;
        while (!stack.empty()) {
            py::object s = std::move(stack.back());
            stack.pop_back();
            if (!seen.insert(s.ptr()).second) continue;
            py::object expression = s.attr("expression");
            if (left.count(expression.ptr())) return Reads::LEFT;
            if (pending.count(expression.ptr())) reads = Reads::PENDING;
            if (is_a(expression, T.set_operation))
                for (py::handle branch : s.attr("set_operation_scopes"))
                    stack.push_back(py::reinterpret_borrow<py::object>(branch));
            else
                push_sources(s);
        }
        return reads;
    }

    // A probe: a copy of the tree in which each query of `ready` also selects the star of each of its spreads,
    // between bounds, qualified. Its spread projections stand as NULL under their aliases, so that the other
    // projections keep their positions and the queries that read them still find their names.
    void expand(const std::vector<Spread>& ready) {
        py::object probe = tree_.attr("copy")();
        std::vector<py::object> selects = find_all(tree_, T.select), probe_selects = find_all(probe, T.select);
        std::unordered_map<PyObject*, size_t> index;
        for (size_t i = 0; i < selects.size(); ++i) index.emplace(selects[i].ptr(), i);
        // The ready spreads by query, in order.
        std::vector<std::pair<py::object, std::vector<const Spread*>>> queries;
        for (auto& s : ready) {
            if (queries.empty() || !queries.back().first.is(s.select)) queries.push_back({s.select, {}});
            queries.back().second.push_back(&s);
        }
        std::vector<py::object> probed;
        std::vector<py::object> pivots, probe_pivots;  // an UNPIVOT's copy in the probe is found by its position
        for (auto& [select, spreads] : queries) {
            py::object copy = probe_selects.at(index.at(select.ptr()));
            py::list original = list_arg(select, "expressions"), copied = list_arg(copy, "expressions");
            py::list probe_list;
            for (size_t j = 0; j < original.size(); ++j) {
                const Spread* spread = spread_of(spreads, original[j]);
                if (!spread) {
                    probe_list.append(copied[j]);
                    continue;
                }
                py::object null = exp_.attr("Null")();
                probe_list.append(is_a(original[j], T.alias) ? alias(null, get_arg(original[j], "alias")) : null);
            }
            for (const Spread* s : spreads) {
                probe_list.append(bound());
                py::object star = s->star.attr("copy")();
                if (s->unpivot) {
                    if (pivots.empty()) {
                        pivots = find_all(tree_, T.pivot);
                        probe_pivots = find_all(probe, T.pivot);
                    }
                    size_t at = std::find_if(pivots.begin(), pivots.end(),
                                             [&](const py::object& p) { return p.is(s->unpivot); }) -
                                pivots.begin();
                    star = star_before_unpivot(exp_, probe_pivots.at(at), star);
                }
                probe_list.append(star);
            }
            probe_list.append(bound());
            copy.attr("set")("expressions", probe_list);
            probed.push_back(copy);
        }
        if (!qualify_probe(g_, probe, schema_, dialect_)) {
            for (auto& s : ready) leave(s, s.spread);
            return;
        }
        probe_scopes_ = spellings_.spelled() ? scopes(probe) : decltype(probe_scopes_)();
        for (size_t q = 0; q < queries.size(); ++q) rewrite(queries[q].first, queries[q].second, probed[q]);
        probe_scopes_.clear();
    }

    // The scope of a query of the qualified probe, or None when names are not spelled.
    py::object scope_of(py::handle query) const {
        auto at = probe_scopes_.find(query.ptr());
        return at == probe_scopes_.end() ? py::none() : at->second;
    }

    // The scopes of a qualified tree by their expressions; none when sqlglot cannot tell them.
    static std::unordered_map<PyObject*, py::object> scopes(py::handle tree) {
        std::unordered_map<PyObject*, py::object> found;
        try {
            py::object root = import_from("sqlglot.optimizer.scope", "build_scope")(tree);
            if (!root.is_none())
                for (py::handle scope : root.attr("traverse")())
                    found.emplace(scope.attr("expression").ptr(), py::reinterpret_borrow<py::object>(scope));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return found;
    }

    static const Spread* spread_of(const std::vector<const Spread*>& spreads, py::handle item) {
        for (const Spread* s : spreads)
            if (s->item.is(item)) return s;
        return nullptr;
    }

    // `node` under the alias `name` (a text, or an identifier of some tree, copied).
    py::object alias(py::handle node, py::handle name) {
        py::object identifier = is_a(name, T.identifier) ? name.attr("copy")() : exp_.attr("to_identifier")(name);
        return exp_.attr("Alias")(py::arg("this") = node, py::arg("alias") = identifier);
    }

    py::object bound() { return alias(exp_.attr("Literal").attr("number")(0), py::str(kBound)); }

    // A column a spread selects among: its name as the tree folds it, what it is, its name as DuckDB spells it.
    struct Given {
        py::object name, value, spelling;
    };

    static std::vector<py::object> names_of(const std::vector<Given>& chosen) {
        std::vector<py::object> names;
        for (auto& c : chosen) names.push_back(c.name);
        return names;
    }

    // A column a spread selects among: the projection `p` of the qualified probe, which is `value`, in `scope`.
    Given given(py::handle p, py::object value, py::handle scope) const {
        py::object name = p.attr("alias_or_name");
        py::object spelling = is_a(value, T.column) && !scope.is_none() ? spellings_.of_column(value, scope) : name;
        return {name, std::move(value), spelling};
    }

    // The query `select` with its spreads written as the columns they select, read from its qualified probe.
    void rewrite(const py::object& select, const std::vector<const Spread*>& spreads, const py::object& probed) {
        py::object scope = scope_of(probed);
        // The columns of each spread's star, between the bounds.
        std::vector<std::vector<Given>> columns;
        bool inside = false;
        for (py::handle p : list_arg(probed, "expressions")) {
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
            py::object query = get_arg(value, "this");
            py::object inner_scope = scope_of(query);
            for (py::handle q : list_arg(query, "expressions")) {
                py::object inner = is_a(q, T.alias) ? get_arg(q, "this") : py::reinterpret_borrow<py::object>(q);
                columns.back().push_back(given(q, inner, inner_scope));
            }
        }
        if (columns.size() <= spreads.size()) {  // the probe lost a bound: nothing is known
            for (const Spread* s : spreads) leave(*s, s->spread);
            return;
        }
        std::unordered_map<PyObject*, py::list> made;  // a spread projection -> the projections it becomes
        for (size_t k = 0; k < spreads.size(); ++k) {
            const Spread& s = *spreads[k];
            std::vector<py::object> names;
            bool star_left = false;  // qualification left the star standing: over a source that repeats a name
            for (auto& c : columns[k]) {
                names.push_back(c.spelling);
                star_left = star_left || is_star(c.value);
            }
            std::optional<std::vector<bool>> selected =
                star_left ? std::nullopt
                : !s.filter ? std::optional<std::vector<bool>>(std::vector<bool>(names.size(), true))
                : s.star_filter ? selected_by_star_filter(s.filter, s.star, names, written_sql_)
                                : selected_by_columns(s.filter, names, written_sql_);
            std::vector<Given> chosen;
            for (size_t i = 0; selected && i < names.size(); ++i)
                if ((*selected)[i]) chosen.push_back(columns[k][i]);
            std::optional<py::list> written;
            if (!selected || ((s.unpivot || s.unpacked) && chosen.empty())) leave(s, s.spread);
            else if (is_a(s.item, T.where)) where(s, chosen);
            else if (s.unpivot) write_unpivot_entry(exp_, s.spread, names_of(chosen));
            else if ((written = projections(s, chosen))) made.emplace(s.item.ptr(), *written);
            else leave(s, s.spread);  // an alias DuckDB refuses
        }
        if (made.empty()) return;
        py::list expressions;
        for (py::handle p : list_arg(select, "expressions")) {
            auto it = made.find(p.ptr());
            if (it == made.end()) {
                expressions.append(p);
                continue;
            }
            for (py::handle q : it->second) expressions.append(q);
        }
        select.attr("set")("expressions", expressions);
    }

    // `inner` with its COLUMNS nodes replaced by `value` (`value` itself when `inner` is the spread).
    py::object with_column(const Spread& s, py::handle value) {
        if (s.inner.is(s.spread)) return value.attr("copy")();
        py::object copy = s.inner.attr("copy")();
        for (auto& node : columns_nodes(copy)) node.attr("replace")(value.attr("copy")());
        return copy;
    }

    // `inner` with its unpacked COLUMNS nodes written as the arguments `chosen` (at least one).
    py::object with_columns_unpacked(const Spread& s, const std::vector<Given>& chosen) {
        std::vector<py::object> values;
        for (auto& c : chosen) values.push_back(c.value);
        py::object copy = s.inner.attr("copy")();
        for (auto& node : columns_nodes(copy)) unpack_into_arguments(node, values);
        return copy;
    }

    // The projections of a spread projection, each named as DuckDB names it and noted with its spelling; nothing
    // when DuckDB refuses the alias.
    std::optional<py::list> projections(const Spread& s, const std::vector<Given>& chosen) {
        py::list out;
        if (s.unpacked) {
            py::object computed = with_columns_unpacked(s, chosen);
            out.append(s.item.is(s.inner) ? computed : alias(computed, get_arg(s.item, "alias")));
            return out;
        }
        py::object written_alias;
        if (is_a(s.item, T.alias)) written_alias = written_text(get_arg(s.item, "alias"), written_sql_);
        for (auto& c : chosen) {
            py::object computed = with_column(s, c.value);
            py::object identifier, spelling = c.spelling;
            if (written_alias) {
                std::optional<py::object> renamed = name_under_alias(written_alias, c.spelling, s.filter, written_sql_);
                if (!renamed) return std::nullopt;
                spelling = *renamed;
                identifier = get_arg(s.item, "alias").attr("copy")();
                identifier.attr("set")("this", str_lower(spelling));
            } else {
                // DuckDB names a column computed from the one COLUMNS gives after that column: a catalog that names
                // it otherwise (another DuckDB release) is taken.
                if (!s.inner.is(s.spread)) mark_unnamed(computed);
                identifier = exp_.attr("to_identifier")(c.name);
            }
            note_spelling(identifier, spelling);
            out.append(exp_.attr("Alias")(py::arg("this") = computed, py::arg("alias") = identifier));
        }
        return out;
    }

    void where(const Spread& s, const std::vector<Given>& chosen) {
        if (s.unpacked) {
            s.item.attr("set")("this", with_columns_unpacked(s, chosen));
            return;
        }
        if (chosen.empty()) return;
        py::list conditions;
        for (auto& c : chosen) conditions.append(with_column(s, c.value));
        s.item.attr("set")("this", exp_.attr("and_")(*conditions));
    }

    py::dict g_;
    py::object exp_;
    py::handle tree_, schema_, dialect_, written_sql_;
    ColumnSpellings spellings_;
    std::unordered_map<PyObject*, py::object> probe_scopes_;  // while a probe is read: its scopes by query
    std::vector<py::object> left_;  // the queries holding a spread left as written
    py::list texts_;
};

}  // namespace

bool mentions_spread(py::handle sql) {
    py::object lowered = str_lower(sql);
    if (str_contains(lowered, py::str("columns"))) return true;
    if (!str_contains(lowered, py::str("*"))) return false;
    // UNPIVOT t ON * EXCLUDE (...) selects as COLUMNS(...) does.
    for (const char* test : {"like", "glob", "similar", "~", "unpivot"})
        if (str_contains(lowered, py::str(test))) return true;
    return false;
}

py::list spread_columns(py::dict g, py::handle tree, py::handle schema, py::handle dialect, py::handle written_sql,
                        py::handle spellings) {
    return Rewrite(g, tree, schema, dialect, written_sql, spellings).run();
}

py::str unfollowed_spread_message(py::handle texts) {
    bool one = py::len(texts) == 1;
    return py::str("Column lineage cannot tell which columns {} {}: those columns are left out")
        .format(py::str(", ").attr("join")(texts), one ? "selects" : "select");
}

bool holds_unfollowed_spread(py::handle tree) { return marked(tree); }

bool unfollowed_spread(py::handle projection) {
    return marked(projection) || (is_a(projection, T.alias) && marked(get_arg(projection, "this")));
}

}  // namespace zv::lineage
