#include "zolvane/cli/lineage/preparation/query_parse.hpp"

#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statement_parse.hpp"
#include "zolvane/cli/lineage/pivots/pivot_statements.hpp"
#include "zolvane/cli/lineage/preparation/method_calls.hpp"
#include "zolvane/cli/lineage/preparation/token_edits.hpp"
#include "zolvane/cli/lineage/preparation/type_named_columns.hpp"

namespace zv::lineage {

py::object parse_query(py::dict g, py::handle sql, py::handle dialect, py::handle find_replace,
                       py::handle schema_replaced, py::handle search_path, MethodCallNotes& notes) {
    bool pivots = mentions_pivot(sql);
    bool duckdb = dialect.equal(py::str("duckdb"));
    auto parse_from = [&](py::handle tokens) {
        return pivots ? parse_pivot_statements(g, sql, dialect, tokens) : parse_tokens(g, tokens, sql, dialect);
    };
    // Each step reads the tree the one before it parsed, from the tokens it parsed it from.
    py::object read = py::none();
    if (duckdb) {
        TokenEdits keywords(sql, dialect);
        if (read_subscripted_keywords(keywords)) read = keywords.made();
    }
    py::object tree = !read.is_none() ? parse_from(read)
                      : pivots        ? parse_pivot_statements(g, sql, dialect)
                                      : global(g, "maybe_parse")(sql, py::arg("dialect") = dialect);
    TokenEdits names(sql, dialect, read);
    read_type_named_columns(tree, names);
    if (!names.empty()) {
        read = names.made();
        tree = parse_from(read);
    }
    if (!duckdb) return tree;
    TokenEdits edits(sql, dialect, read);
    std::vector<py::object> calls;
    read_method_calls(g, tree, edits, find_replace, schema_replaced, search_path, calls, notes);
    if (edits.empty()) return tree;
    try {
        return parse_from(edits.made());
    } catch (py::error_already_set& e) {
        if (!e.matches(global(g, "ParseError"))) throw;
    }
    // A call that the parser refuses once written as a function call stays as it was read, with a record
    // (note_unread); the others are written, one after another.
    std::vector<TokenEdits::Call> planned = edits.take_calls();
    py::object parsed = tree;
    for (size_t i = 0; i < planned.size(); ++i) {
        edits.call(planned[i]);
        try {
            parsed = parse_from(edits.made());
        } catch (py::error_already_set& e) {
            if (!e.matches(global(g, "ParseError"))) throw;
            edits.drop_last_call();
            note_unread(calls[i], dialect, notes.unread);
        }
    }
    return parsed;
}

}  // namespace zv::lineage
