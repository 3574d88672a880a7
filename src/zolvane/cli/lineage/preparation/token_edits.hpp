// Edits to the tokens a model's tree was parsed from, where the parser misreads DuckDB's SQL: planned by reading
// that tree (whose nodes keep where their tokens start in the text) and made at once, so that the tokens are parsed
// again once. Every place is that of a token as it was read.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <vector>

namespace zv::lineage {
namespace py = pybind11;

// Where sqlglot kept that `node` itself starts (a function: its name); -1 when it kept nothing.
Py_ssize_t own_start(py::handle node);

// The earliest place in the text that sqlglot kept of what `node` holds (a name, a literal, a function's name);
// -1 when it kept none.
Py_ssize_t first_start(py::handle node);

// sqlglot's TokenType named `name`.
py::object token_type(const char* name);

// Whether `token` is of the TokenType named `type`.
bool is_token(py::handle token, const char* type);

class TokenEdits {
public:
    // `read`: the tokens the tree was parsed from; without them, `sql` is tokenized when they are first asked for.
    TokenEdits(py::handle sql, py::handle dialect, py::object read = py::none());

    py::handle sql() const { return sql_; }
    py::handle dialect() const { return dialect_; }
    const py::list& read();

    // The token that starts at `start` in the text; -1 when none does.
    long at(Py_ssize_t start);
    // The bracket or parenthesis that closes the one opened at `open` (or the CASE at `open` ends); -1 when none.
    long closing(long open);
    // The one that opens what closes at `close`; -1 when none.
    long opening(long close);
    // The first token, `first` or one before it, from which the tokens up to `end` close all they open; -1 when
    // there is none.
    long enclosing(long first, long end);

    // The token at `at` read as a quoted name, its text as written.
    void quote(long at);
    // The tokens `first` to `last` in parentheses.
    void parenthesize(long first, long last);
    // `receiver . name ( arguments )`, the receiver's tokens from `receiver` up to the dot before `name`, the
    // arguments' up to `close`, as `name ( receiver , arguments )`.
    struct Call {
        long receiver, name, close;
    };
    void call(const Call& c) { calls_.push_back(c); }
    // The calls planned, which are no longer.
    std::vector<Call> take_calls() { return std::move(calls_); }
    void drop_last_call() { calls_.pop_back(); }

    bool empty() const { return quoted_.empty() && parenthesized_.empty() && calls_.empty(); }
    // The tokens with every edit made.
    py::list made();

private:
    py::object sql_, dialect_, read_;
    std::map<long, py::object> quoted_;
    std::vector<std::pair<long, long>> parenthesized_;
    std::vector<Call> calls_;
};

}  // namespace zv::lineage
