/*
 * Records edits to a model's token list and makes them all in one pass, so the text is parsed
 * again only once. Every index refers to the tokens as first read, which are tokenized lazily when
 * none were given. `at` maps a tree node's kept start offset to such an index, and `closing`,
 * `opening` and `enclosing` find spans by counting bracket depth. `made` applies calls first and
 * parentheses last to a copy, finding each token again by its read index because earlier edits
 * shift positions.
 */
#include "zolvane/cli/lineage/preparation/token_edits.hpp"

#include <algorithm>
#include <limits>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statement_parse.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {
using namespace sqlglot_tree;

namespace {

// The token types that open and close a part of an expression.
struct Brackets {
    // Any opener counts +1 and any closer -1, whatever its kind.
    py::object opening[4], closing[4];
    Brackets() {
        py::object type = import_from("sqlglot.tokens", "TokenType");
        const char* names[4][2] = {{"L_PAREN", "R_PAREN"}, {"L_BRACKET", "R_BRACKET"}, {"L_BRACE", "R_BRACE"},
                                   {"CASE", "END"}};
        for (int i = 0; i < 4; ++i) {
            opening[i] = type.attr(names[i][0]);
            closing[i] = type.attr(names[i][1]);
        }
    }
    static const Brackets& get() {
        static auto* made = new Brackets();  // never destroyed: released after the interpreter ends otherwise
        return *made;
    }
    // +1 for a token that opens, -1 for one that closes, 0 otherwise.
    int depth_change(py::handle token) const {
        py::object kind = token.attr("token_type");
        for (int i = 0; i < 4; ++i) {
            if (kind.is(opening[i])) return 1;
            if (kind.is(closing[i])) return -1;
        }
        return 0;
    }
};

}  // namespace

py::object token_type(const char* name) {
    static auto* types = new py::object(import_from("sqlglot.tokens", "TokenType"));  // never destroyed, as above
    return types->attr(name);
}

bool is_token(py::handle token, const char* type) { return py::object(token.attr("token_type")).is(token_type(type)); }

Py_ssize_t own_start(py::handle node) {
    py::object meta = node.attr("_meta");
    py::object at = meta.is_none() ? py::none() : meta.attr("get")("start");
    return at.is_none() ? -1 : at.cast<Py_ssize_t>();
}

Py_ssize_t first_start(py::handle node) {
    // max() means none seen yet, so a subtree with no kept start gives -1.
    Py_ssize_t start = std::numeric_limits<Py_ssize_t>::max();
    walk(node, [&](const py::object& part) {
        Py_ssize_t at = own_start(part);
        if (at >= 0) start = std::min(start, at);
        return true;
    });
    return start == std::numeric_limits<Py_ssize_t>::max() ? -1 : start;
}

TokenEdits::TokenEdits(py::handle sql, py::handle dialect, py::object read)
    : sql_(py::reinterpret_borrow<py::object>(sql)),
      dialect_(py::reinterpret_borrow<py::object>(dialect)),
      read_(std::move(read)) {}

const py::list& TokenEdits::read() {
    if (read_.is_none()) read_ = py::list(dialect_of(dialect_).attr("tokenize")(sql_));
    return reinterpret_cast<const py::list&>(read_);
}

long TokenEdits::at(Py_ssize_t start) {
    const py::list& tokens = read();
    long low = 0, high = static_cast<long>(tokens.size());
    while (low < high) {
        long mid = (low + high) / 2;
        // Binary search for the first token starting at or after `start`, relying on the tokens
        // being in text order; an offset inside a token gives -1.
        if (tokens[mid].attr("start").cast<Py_ssize_t>() < start) low = mid + 1;
        else high = mid;
    }
    return low < static_cast<long>(tokens.size()) && tokens[low].attr("start").cast<Py_ssize_t>() == start ? low : -1;
}

long TokenEdits::closing(long open) {
    const py::list& tokens = read();
    const Brackets& b = Brackets::get();
    long depth = 0;
    // For `( a [ b ] )` from 0 the depth runs 1,1,2,2,1,0, giving 5; a token at `open` that opens
    // nothing returns `open` itself.
    for (long i = open; i < static_cast<long>(tokens.size()); ++i)
        if ((depth += b.depth_change(tokens[i])) == 0) return i;
    return -1;
}

long TokenEdits::opening(long close) {
    const py::list& tokens = read();
    const Brackets& b = Brackets::get();
    long depth = 0;
    for (long i = close; i >= 0; --i)
        if ((depth -= b.depth_change(tokens[i])) == 0) return i;
    return -1;
}

long TokenEdits::enclosing(long first, long end) {
    const py::list& tokens = read();
    const Brackets& b = Brackets::get();
    for (long i = first, depth = 0; i < end; ++i) {
        // For `f ( a , b )` with first at `b` (4) and end 6, the `)` at 5 drops depth to -1, so
        // first moves to the `(` at 1 and the scan restarts there, returning 1.
        if ((depth += b.depth_change(tokens[i])) >= 0) continue;
        if ((first = opening(i)) < 0) return -1;
        i = first - 1;
        depth = 0;
    }
    return first;
}

void TokenEdits::quote(long at) {
    py::handle token = read()[at];
    // Only the type changes, to IDENTIFIER, so a keyword is parsed as a name.
    quoted_[at] = import_from("sqlglot.tokens", "Token")(token_type("IDENTIFIER"), token.attr("text"),
                                                           token.attr("line"), token.attr("col"), token.attr("start"),
                                                           token.attr("end"), token.attr("comments"));
}

void TokenEdits::parenthesize(long first, long last) { parenthesized_.emplace_back(first, last); }

py::list TokenEdits::made() {
    const py::list& tokens = read();
    // Each token with where it was read; the parentheses and commas made here are read nowhere (-1).
    std::vector<std::pair<long, py::object>> made;
    for (long i = 0; i < static_cast<long>(tokens.size()); ++i) {
        auto q = quoted_.find(i);
        made.emplace_back(i, q == quoted_.end() ? py::reinterpret_borrow<py::object>(tokens[i]) : q->second);
    }
    // Linear search by read index; an index not present gives made.size().
    auto place = [&](long read_at) {
        return static_cast<long>(std::find_if(made.begin(), made.end(), [&](auto& t) { return t.first == read_at; }) -
                                 made.begin());
    };
    auto slice = [&](long from, long to) { return decltype(made)(made.begin() + from, made.begin() + to); };
    // A receiver written as a call moves whole: an outer call's (later in the text) is moved before the calls it
    // holds move its first token.
    std::vector<Call> calls = calls_;
    // In `a . f ( ) . g ( )`, g moves first to `g ( a . f ( ) )`, then f gives `g ( f ( a ) )`;
    // moving f first would split its call when g moves its receiver.
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.name > b.name; });
    for (const Call& c : calls) {
        long receiver = place(c.receiver), name = place(c.name), close = place(c.close);
        // The dot and the opening parenthesis are the tokens right around the name, and the dot is
        // dropped.
        long dot = name - 1, open = name + 1;
        decltype(made) moved = slice(0, receiver);
        moved.push_back(made[name]);
        moved.push_back(made[open]);
        for (auto& t : slice(receiver, dot)) moved.push_back(t);
        // `n . add ( 1 )` becomes `add ( n , 1 )`, and `s . upper ( )` becomes `upper ( s )` with
        // no comma; the comma borrows the dot's place.
        if (close > open + 1) moved.emplace_back(-1, token_at(token_type("COMMA"), made[dot].second, ","));
        for (auto& t : slice(open + 1, static_cast<long>(made.size()))) moved.push_back(t);
        made = std::move(moved);
    }
    for (auto [first, last] : parenthesized_) {
        long from = place(first), to = place(last);
        // The closer goes in first, after `to`, so `from`, never after it, still indexes the right
        // token.
        made.insert(made.begin() + to + 1, {-1, token_at(token_type("R_PAREN"), made[to].second, ")")});
        made.insert(made.begin() + from, {-1, token_at(token_type("L_PAREN"), made[from].second, "(")});
    }
    py::list out;
    for (auto& t : made) out.append(t.second);
    return out;
}

}  // namespace zv::lineage
