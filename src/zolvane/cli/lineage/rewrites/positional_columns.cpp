#include "zolvane/cli/lineage/rewrites/positional_columns.hpp"

#include <Python.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "zolvane/cli/lineage/column_sets/column_sets.hpp"
#include "zolvane/cli/lineage/qualification/probe_qualification.hpp"
#include "zolvane/cli/lineage/sql/relation_names.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The query whose FROM clause a positional reference counts in: the nearest one it stands in.
py::object query_of(py::handle reference) {
    for (py::object up = reference.attr("parent"); !up.is_none(); up = up.attr("parent"))
        if (is_a(up, T.select)) return up;
    return py::none();
}

// The sources of a query's FROM clause, in order.
std::vector<py::object> sources_of(py::handle query) {
    std::vector<py::object> sources;
    py::object from = get_arg(query, "from_");
    if (from.is_none()) return sources;
    sources.push_back(get_arg(from, "this"));
    for (py::handle join : list_arg(query, "joins")) sources.push_back(get_arg(join, "this"));
    return sources;
}

class References {
public:
    References(py::dict g, py::handle tree, py::handle schema, py::handle dialect, Positions which,
               py::dict* over_turns)
        : g_(g), exp_(global(g, "exp")), tree_(tree), schema_(schema), dialect_(dialect), which_(which),
          over_turns_(over_turns) {}

    py::list run() {
        // The queries that hold references, in the tree's order, each with its references.
        std::vector<std::pair<py::object, std::vector<py::object>>> queries;
        std::unordered_map<PyObject*, size_t> index;
        for (auto& reference : find_all(tree_, T.positional_column)) {
            py::object query = query_of(reference);
            if (query.is_none()) {
                leave(reference);
                continue;
            }
            auto [at, added] = index.emplace(query.ptr(), queries.size());
            if (added) queries.push_back({query, {}});
            queries[at->second].second.push_back(reference);
        }
        if (queries.empty()) return left_;
        for (auto& [query, references] : queries) name_unnamed_sources(query);
        // A query's sources come before it in the scopes' order: the columns of one that holds positional
        // references are told before a query reading it counts them.
        std::vector<bool> done(queries.size());
        py::object root = import_from("sqlglot.optimizer.scope", "build_scope")(tree_);
        if (!root.is_none())
            for (py::handle scope : root.attr("traverse")()) {
                bool waits = which_ == Positions::BEFORE_SETS && note_sets(scope);
                auto found = index.find(py::object(scope.attr("expression")).ptr());
                if (found == index.end() || done[found->second] || waits) continue;
                rewrite(queries[found->second].first, queries[found->second].second);
                done[found->second] = true;
            }
        for (size_t q = 0; q < queries.size(); ++q)
            if (!done[q])
                for (auto& reference : queries[q].second) leave(reference);
        return left_;
    }

private:
    // A reference left as written; `turn`: the text of the PIVOT whose columns its data names, which it counts over.
    void leave(py::handle reference, py::handle turn = py::none()) {
        if (which_ != Positions::ALL) return;
        py::object text = reference.attr("sql")(py::arg("dialect") = dialect_);
        if (turn.is_none() || !over_turns_) left_.append(text);
        else over_turns_->attr("setdefault")(turn, py::list()).attr("append")(text);
    }

    // The text of the PIVOT statement of the query's FROM clause left as written (its data names its columns: a
    // common table expression, pivot_statements.hpp), its relations named as the project names them; None when
    // there is none.
    py::object data_named_turn(const py::object& query) {
        for (auto& source : sources_of(query)) {
            if (!is_a(source, T.table) || truthy(source.attr("db"))) continue;
            for (auto& cte : find_all(tree_, T.cte)) {
                py::object body = get_arg(cte, "this");
                if (is_a(body, T.pivot) && py::object(cte.attr("alias")).equal(source.attr("name")))
                    return body.attr("sql")(py::arg("dialect") = dialect_).attr("replace")(kRelationMarker, ".");
            }
        }
        return py::none();
    }

    // Notes whether the query of `scope` (its sources' scopes noted before it) gives a set of columns still to be
    // written or reads one that does; whether it reads one.
    bool note_sets(py::handle scope) {
        auto noted = [&](py::handle s) { return sets_.count(py::object(s.attr("expression")).ptr()) > 0; };
        bool reads = false;
        for (auto [name, selected] : py::dict(scope.attr("selected_sources"))) {
            py::object source = py::reinterpret_borrow<py::tuple>(selected)[1];
            reads = reads || (!is_a(source, T.table) && noted(source));
        }
        py::object expression = scope.attr("expression");
        bool gives = reads || (is_a(expression, T.select) && gives_column_set(expression));
        if (is_a(expression, T.set_operation))
            for (py::handle branch : scope.attr("set_operation_scopes")) gives = gives || noted(branch);
        if (gives) sets_.insert(expression.ptr());
        return reads;
    }

    void rewrite(const py::object& query, const std::vector<py::object>& references) {
        py::list columns = columns_of(query);
        py::object turn = columns.empty() ? data_named_turn(query) : py::none();
        for (auto& reference : references) {
            long n = builtin("int")(get_arg(reference, "this").attr("name")).cast<long>();
            if (n < 1 || n > static_cast<long>(columns.size())) {
                leave(reference, turn);
                continue;
            }
            py::object projection = columns[py::int_(n - 1)];
            bool named = is_a(projection, T.alias);
            py::object column = (named ? get_arg(projection, "this") : projection).attr("copy")();
            // A projection #n is named as its column.
            if (py::object(reference.attr("parent")).is(query) && named)
                column = exp_.attr("Alias")(py::arg("this") = column,
                                            py::arg("alias") = get_arg(projection, "alias").attr("copy")());
            reference.attr("replace")(column);
        }
    }

    // Names each derived table and each turn that has no name (DuckDB names it itself) among the sources of `query`,
    // so that the columns read through it can be qualified by a name: sqlglot cannot tell the sources of a query
    // that has two such.
    void name_unnamed_sources(const py::object& query) {
        for (auto& source : sources_of(query)) {
            py::list pivots = list_arg(source, "pivots");
            if (pivots.size() > 1) continue;
            py::object named = pivots.empty() ? source : py::reinterpret_borrow<py::object>(pivots[0]);
            if (!(is_a(named, T.subquery) || is_a(named, T.pivot)) || !get_arg(named, "alias").is_none()) continue;
            py::object name = exp_.attr("to_identifier")(names_.next());
            named.attr("set")("alias", exp_.attr("TableAlias")(py::arg("this") = name));
        }
    }

    // The name a star over `source` takes: its alias, or the alias of the one PIVOT or UNPIVOT that turns it; empty
    // when it has none, or more turns, or one whose list COLUMNS(...) writes later.
    static py::str star_name(const py::object& source) {
        py::list pivots = list_arg(source, "pivots");
        if (pivots.empty()) return source.attr("alias_or_name");
        if (pivots.size() > 1 || !find_all(pivots[0], T.columns).empty()) return py::str();
        return pivots[0].attr("alias");
    }

    // The columns of the query's FROM clause, as a qualified copy of the tree gives them in the query's place for a
    // star over each source in turn; empty when they are not all known.
    py::list columns_of(const py::object& query) {
        std::vector<py::object> sources = sources_of(query);
        py::list stars;
        for (auto& source : sources) {
            py::str name = star_name(source);
            if (PyUnicode_GET_LENGTH(name.ptr()) == 0) return py::list();
            stars.append(exp_.attr("Column")(py::arg("this") = exp_.attr("Star")(),
                                             py::arg("table") = exp_.attr("to_identifier")(name)));
        }
        std::vector<py::object> queries = find_all(tree_, T.select);
        size_t at = 0;
        while (at < queries.size() && !queries[at].is(query)) ++at;
        py::object probe = tree_.attr("copy")();
        py::object copy = find_all(probe, T.select).at(at);
        copy.attr("set")("expressions", stars);
        if (!qualify_probe(g_, probe, schema_, dialect_)) return py::list();
        py::list columns = list_arg(copy, "expressions");
        for (py::handle c : columns)
            if (is_star(is_a(c, T.alias) ? get_arg(c, "this") : py::reinterpret_borrow<py::object>(c)))
                return py::list();
        return columns;
    }

    py::dict g_;
    py::object exp_;
    py::handle tree_, schema_, dialect_;
    Positions which_;
    py::dict* over_turns_;
    py::list left_;
    std::unordered_set<PyObject*> sets_;  // the queries (of the scopes seen) that give or read a set still to write
    UnusedNames names_{tree_};
};

}  // namespace

bool mentions_positions(py::handle sql) { return str_contains(sql, py::str("#")); }

py::list write_positional_columns(py::dict g, py::handle tree, py::handle schema, py::handle dialect,
                                  Positions which, py::dict* over_turns) {
    return References(g, tree, schema, dialect, which, over_turns).run();
}

py::str positions_over_turn_message(py::handle turn, py::handle references) {
    bool one = py::len(references) == 1;
    return py::str("Column lineage cannot tell which columns {} {}: {} counted over {}, whose columns the values in "
                   "its data name (an IN list after ON names them); those columns are left out")
        .format(py::str(", ").attr("join")(references), one ? "selects" : "select", one ? "it is" : "they are", turn);
}

}  // namespace zv::lineage
