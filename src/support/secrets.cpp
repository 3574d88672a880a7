#include "support/secrets.hpp"

#include "support/pyfunc.hpp"

namespace zv {

py::object redact(py::handle text, py::handle secret) {
    py::object result = py::str(text);
    if (!truthy(secret)) return result;
    py::object parse = py::module_::import("urllib.parse");
    py::object forms[] = {py::str(secret), parse.attr("quote")(secret, py::arg("safe") = ""),
                          parse.attr("quote_plus")(secret, py::arg("safe") = "")};
    for (py::object& form : forms) result = result.attr("replace")(form, "***");
    return result;
}

void raise_redacted(py::error_already_set& e, py::handle secret) {
    py::object type = py::reinterpret_borrow<py::object>(e.type());
    py::object message = redact(py::str(e.value()), secret);
    py::object replacement;
    try {
        replacement = type(message);
    } catch (py::error_already_set&) {
        // A type that cannot be built from a message alone: the text matters more than the type.
        type = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
        replacement = type(message);
    }
    replacement.attr("__suppress_context__") = true;
    raise(type, replacement);
}

}  // namespace zv
