/*
 * Decides whether a schema name is acceptable for a warehouse dialect. limit_of looks the dialect
 * up in a fixed table: None gets a 63-byte limit, and a dialect missing from the table gets no
 * limit. identifier_limit and fits_identifier_limit both use that lookup. schema_name_refusal
 * checks in order for an empty name, characters that break an identifier, the BigQuery character
 * set and then length, and returns the first refusal message it hits.
 */
#include "zolvane/cli/dbt/arguments/identifiers.hpp"

#include <utility>

namespace zv::dbt {
namespace {

struct Limit {
    const char* dialect;
    int length;
    bool in_bytes;  // PostgreSQL and Redshift count the bytes of the UTF-8 name, the others its characters
};

constexpr Limit kLimits[] = {{"postgres", 63, true},     {"redshift", 127, true},    {"snowflake", 255, false},
                             {"databricks", 255, false}, {"bigquery", 1024, false}};
constexpr Limit kUnknownDialect = {"", 63, true};

// The limit of `dialect`, or null when it has none.
const Limit* limit_of(py::handle dialect) {
    // A missing dialect is held to the strictest rule, while an unlisted dialect returns null and
    // so has no limit.
    if (dialect.is_none()) return &kUnknownDialect;
    for (const Limit& limit : kLimits)
        if (dialect.equal(py::str(limit.dialect))) return &limit;
    return nullptr;
}

// Anything that ends an identifier or a statement, whatever the quoting: quotes, backslashes, semicolons,
// whitespace and control characters.
constexpr const char* kBreaksIdentifier = "[\"'`\\\\;\\s\\x00-\\x1f\\x7f-\\x9f]";

// BigQuery dataset names.
constexpr const char* kBigQueryDataset = "[A-Za-z0-9_]+";

}  // namespace

py::object identifier_limit(py::handle dialect) {
    const Limit* limit = limit_of(dialect);
    return limit ? py::object(py::int_(limit->length)) : py::object(py::none());
}

bool fits_identifier_limit(py::handle name, py::handle dialect) {
    const Limit* limit = limit_of(dialect);
    if (!limit) return true;
    py::object measured =
        limit->in_bytes ? name.attr("encode")("utf-8", "surrogatepass") : py::reinterpret_borrow<py::object>(name);
    return static_cast<int>(py::len(measured)) <= limit->length;
}

py::object schema_name_refusal(py::handle name, py::handle dialect) {
    py::object re = py::module_::import("re");
    auto refused = [&](py::object rule) { return py::str("{!r} cannot be a schema name: {}").format(name, rule); };
    if (!truthy(name)) return refused(py::str("a schema name is not empty"));
    if (!re.attr("search")(kBreaksIdentifier, name).is_none())
        return refused(py::str(
            "a schema name holds no quote character, backslash, semicolon, whitespace or control character"));
    bool bigquery = !dialect.is_none() && dialect.equal(py::str("bigquery"));
    if (bigquery && re.attr("fullmatch")(kBigQueryDataset, name).is_none())
        return refused(py::str("a BigQuery dataset name holds only ASCII letters, digits and underscores"));
    if (!fits_identifier_limit(name, dialect)) {
        // This cannot be null, because fits_identifier_limit accepts every name when there is no
        // limit.
        const Limit* limit = limit_of(dialect);
        py::object warehouse =
            dialect.is_none() ? py::str("the warehouse") : py::str(py::getattr(dialect, "value", dialect));
        return refused(py::str("a schema name on {} is at most {} {} long")
                           .format(warehouse, limit->length, limit->in_bytes ? "bytes (UTF-8)" : "characters"));
    }
    // The null object is falsy, so callers read it as no refusal.
    return {};
}

}  // namespace zv::dbt
