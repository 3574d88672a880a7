#include "zolvane/cli/lineage/pivots/pivot_statement_parse.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The token types the search reads.
struct Types {
    py::object pivot, unpivot, on, in, l_paren, r_paren, comma, alias, semicolon, using_, group_by, order_by, limit, var,
        identifier, number, string;
    Types() {
        py::object type = import_from("sqlglot.tokens", "TokenType");
        pivot = type.attr("PIVOT");
        unpivot = type.attr("UNPIVOT");
        on = type.attr("ON");
        in = type.attr("IN");
        l_paren = type.attr("L_PAREN");
        r_paren = type.attr("R_PAREN");
        comma = type.attr("COMMA");
        alias = type.attr("ALIAS");
        semicolon = type.attr("SEMICOLON");
        using_ = type.attr("USING");
        group_by = type.attr("GROUP_BY");
        order_by = type.attr("ORDER_BY");
        limit = type.attr("LIMIT");
        var = type.attr("VAR");
        identifier = type.attr("IDENTIFIER");
        number = type.attr("NUMBER");
        string = type.attr("STRING");
    }
};

using Span = std::pair<size_t, size_t>;  // the first and the last token of a named value

// A token put before the token at `before` (after the last one when it is their number).
struct Insertion {
    size_t before;
    const char* type;
    const char* text;
};

class StatementTokens {
public:
    explicit StatementTokens(const py::list& tokens) {
        for (py::handle token : tokens) types_.push_back(token.attr("token_type"));
    }

    // The tokens that make sqlglot's parser read the statements: each named value of an IN list in parentheses, and
    // each statement with ORDER BY or LIMIT as SELECT * FROM (<the statement>) ORDER BY ..., in order.
    std::vector<Insertion> insertions() const {
        std::vector<Insertion> made;
        for (size_t i = 0; i < types_.size(); ++i) {
            if (is(i, t_.pivot)) {
                std::vector<Span> spans;
                in_lists_of(i, spans);
                for (auto& [first, last] : spans) {
                    made.push_back({first, "L_PAREN", "("});
                    made.push_back({last + 1, "R_PAREN", ")"});
                }
            }
            if (is(i, t_.pivot) || is(i, t_.unpivot)) ordered(i, made);
        }
        std::stable_sort(made.begin(), made.end(),
                         [](const Insertion& a, const Insertion& b) { return a.before < b.before; });
        return made;
    }

private:
    bool is(size_t i, const py::object& type) const { return i < types_.size() && types_[i].is(type); }

    // The IN lists of the ON clause of the PIVOT at `pivot`, up to its USING or GROUP BY; a PIVOT (...) of a FROM
    // clause has no ON at its own depth before its query goes on, or its IN lists parse.
    void in_lists_of(size_t pivot, std::vector<Span>& spans) const {
        bool on = false;
        int depth = 0;
        for (size_t j = pivot + 1; j < types_.size(); ++j) {
            if (is(j, t_.l_paren)) {
                if (on && depth == 0 && is(j - 1, t_.in)) named_entries(j, spans);
                ++depth;
            } else if (is(j, t_.r_paren)) {
                if (depth-- == 0) return;
            } else if (depth == 0) {
                if (is(j, t_.semicolon) || is(j, t_.pivot) || (on && (is(j, t_.using_) || is(j, t_.group_by)))) return;
                on = on || is(j, t_.on);
            }
        }
    }

    // The entries of the list opened at `open` that name their value: `value AS name`, or a number or text and
    // its name.
    void named_entries(size_t open, std::vector<Span>& spans) const {
        size_t first = open + 1;
        int depth = 0;
        for (size_t j = open + 1; j < types_.size(); ++j) {
            bool closes = is(j, t_.r_paren) && depth == 0;
            if ((is(j, t_.comma) && depth == 0) || closes) {
                if (j >= first + 2 && named(j - 1)) spans.emplace_back(first, j - 1);
                if (closes) return;
                first = j + 1;
            } else if (is(j, t_.l_paren)) {
                ++depth;
            } else if (is(j, t_.r_paren)) {
                --depth;
            }
        }
    }

    // A statement whose ORDER BY or LIMIT follows at its own depth: the query of the statement alone around it. The
    // PIVOT or UNPIVOT at `at` opens a statement when it opens the text, a parenthesis or a statement, or has no
    // parenthesis after it, which a FROM clause's PIVOT (...) has.
    void ordered(size_t at, std::vector<Insertion>& made) const {
        bool opens = at == 0 || is(at - 1, t_.l_paren) || is(at - 1, t_.semicolon) || !is(at + 1, t_.l_paren);
        if (!opens) return;
        int depth = 0;
        for (size_t j = at + 1; j < types_.size(); ++j) {
            if (is(j, t_.l_paren)) {
                ++depth;
            } else if (is(j, t_.r_paren)) {
                if (depth-- == 0) return;
            } else if (depth == 0 && is(j, t_.semicolon)) {
                return;
            } else if (depth == 0 && (is(j, t_.order_by) || is(j, t_.limit))) {
                static const std::pair<const char*, const char*> kOpening[] = {
                    {"SELECT", "SELECT"}, {"STAR", "*"}, {"FROM", "FROM"}, {"L_PAREN", "("}};
                for (auto [type, text] : kOpening) made.push_back({at, type, text});
                made.push_back({j, "R_PAREN", ")"});
                return;
            }
        }
    }

    bool named(size_t last) const {
        bool name = is(last, t_.var) || is(last, t_.identifier);
        if (is(last - 1, t_.alias)) return name || is(last, t_.string);
        return name && (is(last - 1, t_.number) || is(last - 1, t_.string));
    }

    Types t_;
    std::vector<py::object> types_;
};

// `tokens` with the insertions (in the order of their places).
py::list with_insertions(const py::list& tokens, const std::vector<Insertion>& insertions) {
    py::object type = import_from("sqlglot.tokens", "TokenType");
    py::list out;
    size_t next = 0;
    for (size_t i = 0; i <= tokens.size(); ++i) {
        py::handle at = tokens[std::min(i, tokens.size() - 1)];
        for (; next < insertions.size() && insertions[next].before == i; ++next)
            out.append(token_at(type.attr(insertions[next].type), at, insertions[next].text));
        if (i < tokens.size()) out.append(tokens[i]);
    }
    return out;
}

// The named values, (value AS name) in the IN lists of the tree's PIVOT statements, as PivotAliases.
void as_pivot_aliases(py::dict g, py::handle tree) {
    py::object pivot_alias = global(g, "exp").attr("PivotAlias");
    for (auto& pivot : find_all(tree, T.pivot)) {
        if (get_arg(pivot, "this").is_none()) continue;
        for (py::handle field : list_arg(pivot, "expressions")) {
            if (!is_a(field, T.in_)) continue;
            for (py::handle entry : list_arg(field, "expressions")) {
                py::object named = get_arg(entry, "this");
                if (!is_a(entry, T.paren) || !is_a(named, T.alias)) continue;
                entry.attr("replace")(pivot_alias(py::arg("this") = get_arg(named, "this"),
                                                  py::arg("alias") = get_arg(named, "alias")));
            }
        }
    }
}

}  // namespace

py::object token_at(const py::object& type, py::handle at, const char* text) {
    return import_from("sqlglot.tokens", "Token")(type, text, at.attr("line"), at.attr("col"), at.attr("start"),
                                                   at.attr("end"));
}

py::object dialect_of(py::handle dialect) {
    return import_from("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(dialect);
}

py::object parse_tokens(py::dict g, py::handle tokens, py::handle sql, py::handle dialect) {
    py::list trees = dialect_of(dialect).attr("parser")().attr("parse")(tokens, sql);
    // What `maybe_parse` makes of the statements parsed: the one, or a Block of them.
    if (trees.empty() || trees[0].is_none())
        raise(global(g, "ParseError"), py::str("No expression was parsed from '{}'").format(sql));
    if (trees.size() == 1) return trees[0];
    return global(g, "exp").attr("Block")(py::arg("expressions") = trees);
}

py::object parse_pivot_statements(py::dict g, py::handle sql, py::handle dialect, py::handle tokens) {
    try {
        if (!tokens.is_none()) return parse_tokens(g, tokens, sql, dialect);
        return global(g, "maybe_parse")(sql, py::arg("dialect") = dialect);
    } catch (py::error_already_set& first) {
        if (!first.matches(global(g, "ParseError"))) throw;
        py::list read(tokens.is_none() ? dialect_of(dialect).attr("tokenize")(sql)
                                       : py::reinterpret_borrow<py::object>(tokens));
        std::vector<Insertion> insertions = StatementTokens(read).insertions();
        if (insertions.empty()) throw;
        try {
            py::object tree = parse_tokens(g, with_insertions(read, insertions), sql, dialect);
            as_pivot_aliases(g, tree);
            return tree;
        } catch (py::error_already_set& again) {
            if (!again.matches(global(g, "ParseError"))) throw;
        }
        throw;
    }
}

}  // namespace zv::lineage
