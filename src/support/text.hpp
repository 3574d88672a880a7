// Text helpers that treat a Python str the way Python does: every str, lone surrogates included, goes through
// them without an encoding error.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace zv {
namespace py = pybind11;

// The UTF-8 bytes of a str; lone surrogates pass through as their three-byte forms (Python's "surrogatepass"),
// so every str has bytes and different texts have different bytes.
std::string utf8_bytes(py::handle s);

// The str of bytes made by utf8_bytes (or any UTF-8 text).
py::str str_from_utf8(std::string_view bytes);

// `part in s` for texts.
bool str_contains(py::handle s, py::handle part);

// `a + sep + str(b)`.
py::str str_concat(py::handle a, const char* sep, py::handle b);

// `s` without any of the characters in `chars` (ASCII); `s` itself when it holds none of them.
py::str str_without(py::handle s, std::string_view chars);

// `s.lower()` and `s.upper()`: a plain ASCII text is folded here, and comes back as itself when nothing changes
// (catalogs hold tens of thousands of names and types); any other text is folded by Python.
py::object str_lower(py::handle s);
py::object str_upper(py::handle s);

}  // namespace zv
