// What the preview modules share of the statements they send: the text handed to a generated macro, the macro
// run that reads the statement's rows, and the cost estimate of a byte count.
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

// Runs `contents` in a macro generated from `QUERY_PREVIEW_TEMPLATE`, which saves the rows of its statement as
// JSON under `save_path` (both looked up in `g`): (dbt's output, the rows' JSON text or None).
inline py::object run_rows_macro(py::dict g, py::handle proj, const char* prefix, py::handle contents,
                                 py::handle save_path, const char* save_file_prefix) {
    return global(g, "generate_and_execute_macro")(
        proj, py::arg("macro_name_prefix") = prefix, py::arg("macro_file_prefix") = prefix,
        py::arg("macro_contents") = contents, py::arg("macro_template") = global(g, "QUERY_PREVIEW_TEMPLATE"),
        py::arg("save_path") = save_path, py::arg("save_file_prefix") = save_file_prefix,
        py::arg("save_file_suffix") = "json");
}

// The cost estimate of a byte count, with Python's arithmetic (a missing count raises TypeError).
inline py::object cost_of(py::handle bytes_processed) {
    return bytes_processed * py::int_(5) * py::float_(1e-12);
}

}  // namespace zv::preview
