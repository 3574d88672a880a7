/*
 * Reads a whole-number setting from the environment: unset or blank gives `fallback`, and a value
 * that int() rejects, that is below `least`, or that exceeds a long raises ValueError naming the
 * variable.
 */
#include "support/settings.hpp"

#include <limits>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"

namespace zv {

long whole_number_setting(const char* name, long fallback, long least) {
    py::object value = py::module_::import("os").attr("environ").attr("get")(name);
    if (value.is_none() || !truthy(value.attr("strip")())) return fallback;
    py::object number;
    try {
        number = builtin("int")(value);
    } catch (py::error_already_set& e) {
        // Only int()'s ValueError leaves `number` null for the message below; other errors
        // propagate unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!number || number < py::int_(least)) {
        py::str message = py::str("{} must be a whole number of at least {}, not {!r}").format(name, least, value);
        raise(PyExc_ValueError, message);
    }
    py::int_ most(std::numeric_limits<long>::max());
    if (number > most) {
        py::str message = py::str("{} must be a whole number of at most {}, not {!r}").format(name, most, value);
        raise(PyExc_ValueError, message);
    }
    return number.cast<long>();
}

}  // namespace zv
