// The names that generated statements take as they stand (schemas to drop or clone into, databases to clone from)
// must be plain SQL identifiers: nothing a caller passes can then turn a statement into another one or reach
// another object.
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

}  // namespace zv::dbt
