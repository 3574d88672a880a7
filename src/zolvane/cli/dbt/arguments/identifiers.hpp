// The names that generated statements take as they stand (schemas to drop or clone into, databases to clone from)
// must be plain SQL identifiers: nothing a caller passes can then turn a statement into another one or reach
// another object. A schema that dbt creates from the profile (the CI schema of a pull request) is written by dbt,
// which may not quote it: such a name holds nothing that could end its identifier, and fits the warehouse.
#pragma once

#include "support/pyfunc.hpp"

namespace zv::dbt {

inline constexpr const char* kPlainIdentifier = "[A-Za-z_][A-Za-z0-9_]*";

// What a refusal says a plain identifier is.
inline constexpr const char* kPlainIdentifierRule =
    "not a plain SQL identifier (ASCII letters, digits and underscores, not starting with a digit)";

// Whether `name` is a text that matches `pattern` whole, by the `re` module of the module globals `g`.
inline bool matches_identifier(py::dict g, py::handle name, const char* pattern = kPlainIdentifier) {
    return py::isinstance<py::str>(name) && !global(g, "re").attr("fullmatch")(pattern, name).is_none();
}

// The longest schema name that the warehouse of `dialect` accepts, as an int (None: no limit, as on DuckDB).
// No dialect gets the strictest limit.
py::object identifier_limit(py::handle dialect);

// Whether the text `name` is within the identifier limit of `dialect`.
bool fits_identifier_limit(py::handle name, py::handle dialect);

// Why the text `name` cannot be a schema name in the warehouse of `dialect`, or a null object when it can.
py::object schema_name_refusal(py::handle name, py::handle dialect);

}  // namespace zv::dbt
