// What the preview modules share of the statements they send: the text handed to a generated macro, and the
// cost estimate of a byte count.
#pragma once

#include "support/pyfunc.hpp"

namespace zv::preview {

// `statement` as literal text of a Jinja template: dbt renders the macro, and compiled SQL may well hold "{{",
// "{%" or "{#" inside its string literals, which must reach the warehouse as written. Inside a raw block only an
// "endraw" tag counts, and every tag starts with "{%": each "{%" of the text is split between two raw blocks, so
// none of them can close one.
inline py::str jinja_literal(py::handle statement) {
    py::object split = py::str(statement).attr("replace")("{%", "{{% endraw %}{% raw %}%");
    return py::str("{% raw %}") + split + py::str("{% endraw %}");
}

// `opening`, the SQL with every line indented by `indent_sql` (looked up in `g`), a line break and `closing`.
inline py::str wrap_sql(py::dict g, const char* opening, py::handle sql, py::handle closing) {
    return py::str(opening) + py::str(global(g, "indent_sql")(sql)) + py::str("\n") + py::str(closing);
}

// The cost estimate of a byte count, with Python's arithmetic (a missing count raises TypeError).
inline py::object cost_of(py::handle bytes_processed) {
    return bytes_processed * py::int_(5) * py::float_(1e-12);
}

}  // namespace zv::preview
