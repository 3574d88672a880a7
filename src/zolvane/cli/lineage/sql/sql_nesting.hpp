// How deeply a model's SQL nests parentheses, known before sqlglot parses it. A model is prepared and walked on
// the deep stack (support/deep_stack.hpp), where the interpreter's recursion limits are raised with the stack.
// sqlglot's compiled parser recurses once per level of a subquery in FROM (about 1.3 KB of stack a level) without
// counting it against those limits, so only a bound on the nesting keeps it within the stack; the other steps count
// their recursion, and a query nested too deeply for them in some other way fails with a RecursionError, which is
// that model's record.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// The most levels of parentheses a model's SQL may nest to be prepared. Every form tried (subqueries in FROM, in
// expressions and under EXISTS or IN, CTEs, CASE, COALESCE, casts, windows, lambdas, arithmetic) takes the parser,
// the optimizer, the generator and the column walk at most 3 KB of stack and 5 counted calls a level: at this
// depth at most 15 MiB of the deep stack's 256 and 25,000 of the 48,000 calls its limits allow. DuckDB builds
// about 1,000 levels; sqlglot takes from tens of seconds to minutes on 5,000.
inline constexpr long kMostNestedParentheses = 5000;

// The depth of the deepest parenthesis of `sql` as the dialect's tokenizer reads the text (parentheses inside
// strings, quoted identifiers and comments do not count) when it is deeper than `most`, else 0. A text that holds
// no more than `most` opening parentheses at all cannot be deeper, and is not tokenized.
long nesting_beyond(py::handle sql, py::handle dialect, long most);

}  // namespace zv::lineage
