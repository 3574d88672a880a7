#include "zolvane/cli/lineage/column_sets/spread_columns.hpp"

#include <Python.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/column_sets/column_name_filters.hpp"
#include "zolvane/cli/lineage/column_sets/spread_probe.hpp"
#include "zolvane/cli/lineage/column_sets/spread_search.hpp"
#include "zolvane/cli/lineage/column_sets/unpacked_columns.hpp"
#include "zolvane/cli/lineage/pivots/unpivot_spreads.hpp"
#include "zolvane/cli/lineage/qualification/qualification_marks.hpp"
#include "zolvane/cli/lineage/sql/column_spellings.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

std::vector<py::object> names_of(const std::vector<Given>& chosen) {
    std::vector<py::object> names;
    for (auto& c : chosen) names.push_back(c.name);
    return names;
}

// Follows the spreads of a tree round by round: those that can be told now (spread_search.hpp) from a probe of
// them (spread_probe.hpp), written as the columns they select, until none is left to follow.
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
          spellings_(spellings, written_sql),
          left_(tree, dialect) {}

    // Each round writes or leaves every spread it finds ready, and what it writes holds no spread: fewer spreads are
    // left to follow after each round, so the rounds end. A round that would find as many as the one before (a
    // spread written back) ends them instead, its spreads left as written, as do spreads that each wait for another
    // (a query that reads itself).
    py::list run() {
        spellings_.keep_listed_spellings(tree_);
        size_t found_before = SIZE_MAX;
        for (;;) {
            std::vector<Spread> spreads = find_spreads(tree_, exp_, left_);
            if (spreads.empty()) break;
            std::vector<Spread> ready;
            if (spreads.size() < found_before) ready = ready_spreads(tree_, spreads, left_);
            if (ready.empty()) {
                for (auto& s : spreads)
                    if (!marked_left(s.item)) left_.leave(s, s.spread);
                break;
            }
            found_before = spreads.size();
            expand(ready);
        }
        return left_.texts();
    }

private:
    void expand(const std::vector<Spread>& ready) {
        SpreadProbe probe(g_, exp_, tree_, schema_, dialect_, spellings_);
        if (!probe.qualify(ready)) {
            for (auto& s : ready) left_.leave(s, s.spread);
            return;
        }
        for (const SpreadProbe::Query& query : probe.queries()) rewrite(query.select, query.spreads, probe.columns(query));
    }

    // The query `select` with its spreads written as the columns they select (`columns`, read from its probe).
    void rewrite(const py::object& select, const std::vector<const Spread*>& spreads,
                 const std::vector<std::vector<Given>>& columns) {
        if (columns.size() <= spreads.size()) {  // the probe lost a bound: nothing is known
            for (const Spread* s : spreads) left_.leave(*s, s->spread);
            return;
        }
        std::unordered_map<PyObject*, py::list> made;  // a spread projection -> the projections it becomes
        for (size_t k = 0; k < spreads.size(); ++k) {
            const Spread& s = *spreads[k];
            std::optional<std::vector<Given>> chosen = chosen_columns(s, columns[k]);
            std::optional<py::list> written;
            // DuckDB refuses a spread that selects no column: none chosen is names misread.
            if (!chosen || chosen->empty()) left_.leave(s, s.spread);
            else if (is_a(s.item, T.where)) where(s, *chosen);
            else if (s.unpivot) write_unpivot_entry(exp_, s.spread, names_of(*chosen));
            else if ((written = projections(s, *chosen))) made.emplace(s.item.ptr(), *written);
            else left_.leave(s, s.spread);  // an alias DuckDB refuses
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

    // The columns of its star that a spread selects, tested by their spellings; nothing when that cannot be told.
    std::optional<std::vector<Given>> chosen_columns(const Spread& s, const std::vector<Given>& columns) {
        std::vector<py::object> names;
        bool star_left = false;  // qualification left the star standing: over a source that repeats a name
        for (auto& c : columns) {
            names.push_back(c.spelling);
            star_left = star_left || is_star(c.value);
        }
        std::optional<std::vector<bool>> selected =
            star_left ? std::nullopt
            : !s.filter ? std::optional<std::vector<bool>>(std::vector<bool>(names.size(), true))
            : s.star_filter ? selected_by_star_filter(s.filter, s.star, names, written_sql_)
                            : selected_by_columns(s.filter, names, written_sql_);
        if (!selected) return std::nullopt;
        std::vector<Given> chosen;
        for (size_t i = 0; i < names.size(); ++i)
            if ((*selected)[i]) chosen.push_back(columns[i]);
        return chosen;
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
            out.append(s.item.is(s.inner) ? computed : aliased(exp_, computed, get_arg(s.item, "alias")));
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
        py::list conditions;
        for (auto& c : chosen) conditions.append(with_column(s, c.value));
        s.item.attr("set")("this", exp_.attr("and_")(*conditions));
    }

    py::dict g_;
    py::object exp_;
    py::handle tree_, schema_, dialect_, written_sql_;
    ColumnSpellings spellings_;
    LeftSpreads left_;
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

bool holds_unfollowed_spread(py::handle tree) { return marked_left(tree); }

bool unfollowed_spread(py::handle projection) {
    return marked_left(projection) || (is_a(projection, T.alias) && marked_left(get_arg(projection, "this")));
}

}  // namespace zv::lineage
