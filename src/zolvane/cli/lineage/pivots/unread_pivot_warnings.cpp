/*
 * Drops sqlglot's logged warning about a PIVOT or UNPIVOT scope it cannot walk, only when `quiet`,
 * by adding a filter to the "sqlglot" logger around `body` and removing it through try_finally.
 */
#include "zolvane/cli/lineage/pivots/unread_pivot_warnings.hpp"

#include "support/with_block.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"

namespace zv::lineage {

namespace {

// A logging filter: false for sqlglot's warning about a PIVOT or UNPIVOT it cannot walk.
bool not_unread_pivot(py::handle record) {
    static const char* const kUnread = "Cannot traverse scope %s with type '%s'";
    // Compares the unformatted template, not the formatted text, so the scope type must be read
    // from the record's args.
    if (!py::str(kUnread).equal(record.attr("msg"))) return true;
    py::object args = record.attr("args");
    // Only a pivot as first argument is dropped; the same warning for other scopes still passes.
    return !(PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0 &&
             sqlglot_tree::is_a(PyTuple_GET_ITEM(args.ptr(), 0), sqlglot_tree::T.pivot));
}

}  // namespace

py::object without_unread_pivot_warnings(bool quiet, const std::function<py::object()>& body) {
    if (!quiet) return body();
    py::object logger = py::module_::import("logging").attr("getLogger")("sqlglot");
    // The same filter object is kept so removeFilter takes off exactly the one added.
    py::object filter = py::cpp_function(&not_unread_pivot);
    logger.attr("addFilter")(filter);
    return try_finally(body, [&] { logger.attr("removeFilter")(filter); });
}

}  // namespace zv::lineage
