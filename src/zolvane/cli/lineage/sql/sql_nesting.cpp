/*
 * Finds how deeply a SQL text nests parentheses, with a cheap first check so that most texts are
 * never tokenized. The check counts every `(` in the string's raw storage, which can only
 * overstate the depth. Only when that count exceeds the bound does the dialect's sqlglot tokenizer
 * run, and a running depth over its paren tokens gives the real deepest level.
 */
#include "zolvane/cli/lineage/sql/sql_nesting.hpp"

#include <algorithm>

namespace zv::lineage {
namespace {

template <typename Char>
size_t count_opening(const void* data, Py_ssize_t length) {
    const Char* text = static_cast<const Char*>(data);
    return static_cast<size_t>(std::count(text, text + length, static_cast<Char>('(')));
}

// The string is stored at 1, 2 or 4 bytes per code point, so the count reads it in that width
// without converting it. Parentheses inside strings and comments are counted too, which makes the
// count an upper bound on depth: `f((a))` counts 2, and `'('` counts 1 at depth 0.
size_t opening_parentheses(PyObject* text) {
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return count_opening<Py_UCS1>(data, length);
        case PyUnicode_2BYTE_KIND: return count_opening<Py_UCS2>(data, length);
        default: return count_opening<Py_UCS4>(data, length);
    }
}

}  // namespace

// The early return means a text with, say, 12 opening parentheses against a bound of 5000 returns
// 0 without being tokenized, since it cannot nest deeper than 12.
long nesting_beyond(py::handle sql, py::handle dialect, long most) {
    // Not a text: the parser judges it.
    if (!PyUnicode_Check(sql.ptr()) || opening_parentheses(sql.ptr()) <= static_cast<size_t>(most)) return 0;

    py::object token_type = py::module_::import("sqlglot.tokens").attr("TokenType");
    py::object opening = token_type.attr("L_PAREN"), closing = token_type.attr("R_PAREN");
    py::object dialects = py::module_::import("sqlglot.dialects.dialect").attr("Dialect");
    // The tokenizer works in a loop, whatever the depth.
    py::object tokens = dialects.attr("get_or_raise")(dialect).attr("tokenize")(sql);
    py::str type_name("token_type");
    long depth = 0, deepest = 0;
    for (py::handle token : tokens) {
        py::object type = token.attr(type_name);
        // `deepest` is the highest value `depth` reaches, not the number of opening tokens:
        // `(a)(b)` opens twice but reaches only 1. A closing token at depth 0 is ignored, so an
        // unbalanced `)` never drives the depth negative.
        if (type.is(opening)) deepest = std::max(deepest, ++depth);
        else if (type.is(closing) && depth > 0) --depth;
    }
    // A depth equal to `most` still returns 0; only a strictly deeper text reports its depth.
    return deepest > most ? deepest : 0;
}

}  // namespace zv::lineage
