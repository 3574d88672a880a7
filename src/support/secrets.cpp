/*
 * Hides a secret by plain string replacement of three forms of it, and builds on that to trim a
 * truncated trailing fragment, mask token options in a command line, and re-raise an error with a
 * redacted message.
 */
#include "support/secrets.hpp"

#include "support/pyfunc.hpp"

#include <algorithm>
#include <vector>

namespace zv {

namespace {

// The secret as given and as it stands in a URL.
std::vector<py::object> forms_of(py::handle secret) {
    // With safe="" quote also encodes "/", and quote_plus turns spaces into "+", covering the ways
    // the secret can stand in a URL.
    py::object parse = py::module_::import("urllib.parse");
    return {py::str(secret), parse.attr("quote")(secret, py::arg("safe") = ""),
            parse.attr("quote_plus")(secret, py::arg("safe") = "")};
}

}  // namespace

py::object redact(py::handle text, py::handle secret) {
    py::object result = py::str(text);
    if (!truthy(secret)) return result;
    for (py::object& form : forms_of(secret)) result = result.attr("replace")(form, "***");
    return result;
}

py::object redact_cut(py::handle text, py::handle secret) {
    py::object result = redact(text, secret);
    if (!truthy(secret)) return result;
    for (py::object& form : forms_of(secret)) {
        size_t length = py::len(result);
        // Tries the longest proper prefix first, capped by the text's length: for secret "abcd"
        // and text "id=ab", kept 3 ("abc") fails, kept 2 ("ab") matches, giving "id=***". At most
        // one fragment per form is cut.
        for (size_t kept = std::min(length, py::len(form) - 1); kept > 0; --kept) {
            py::object start = form[py::slice(0, static_cast<Py_ssize_t>(kept), 1)];
            if (!truthy(result.attr("endswith")(start))) continue;
            result = py::object(result[py::slice(0, static_cast<Py_ssize_t>(length - kept), 1)]) + py::str("***");
            break;
        }
    }
    return result;
}

namespace {

bool is_token_option(py::handle word) {
    py::object text = py::reinterpret_borrow<py::object>(word);
    return py::isinstance<py::str>(word) && truthy(text.attr("startswith")("--")) &&
           truthy(text.attr("lower")().attr("endswith")("token"));
}

}  // namespace

py::list redacted_argv(py::handle argv) {
    py::list shown;
    bool value_next = false;
    for (py::handle word : argv) {
        bool text = py::isinstance<py::str>(word);
        py::object parts = text ? py::object(word.attr("partition")("=")) : py::object(py::none());
        if (value_next)
            shown.append("***");
        else if (text && truthy(parts[py::int_(1)]) && is_token_option(parts[py::int_(0)]))
            shown.append(py::str(parts[py::int_(0)]) + py::str("=***"));
        else
            shown.append(word);
        // Only a bare option like "--token" hides the next word; `!value_next` stops a hidden
        // value from counting as an option, so ["--token", "--token", "x"] shows "--token", "***",
        // "x".
        value_next = !value_next && is_token_option(word);
    }
    return shown;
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
    // Keeps any context attached when it is raised out of the printed traceback.
    replacement.attr("__suppress_context__") = true;
    raise(type, replacement);
}

}  // namespace zv
