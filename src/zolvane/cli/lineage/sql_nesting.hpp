// How deeply a model's SQL nests parentheses, known before sqlglot parses it. sqlglot's compiled parser recurses
// on the C stack once per level of a subquery in FROM (about 1.3 KB a level) without the interpreter's recursion
// check: past about 6,500 levels on Linux's 8 MB stack the process dies instead of raising. Qualification, the
// optimizer and the rendering of the text do check, but run out of the interpreter's recursion limit from some
// hundreds of levels on (the first form found at about 380 levels of CASE in parentheses, the rendering of
// scalar subqueries at about 500, which fails the whole call rather than one model).
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// The most levels of parentheses a model's SQL may nest to be prepared: below the depths above, so that every
// nesting form tried stays within the recursion limit in every later step and the parser within a 1 MB stack;
// far beyond what SQL written or generated for a model nests.
inline constexpr long kMostNestedParentheses = 250;

// The depth of the deepest parenthesis of `sql` as the dialect's tokenizer reads the text (parentheses inside
// strings, quoted identifiers and comments do not count) when it is deeper than `most`, else 0. A text that holds
// no more than `most` opening parentheses at all cannot be deeper, and is not tokenized.
long nesting_beyond(py::handle sql, py::handle dialect, long most);

}  // namespace zv::lineage
