// The folder that generated macros are written to, made for as long as they need it: a project that had no
// macro folder is left without one.
#pragma once

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

#include <functional>
#include <vector>

namespace zv::dbt {

// Runs `body` with `folder` present. The folders this call makes (`folder` and any missing parents) are removed
// again afterwards, innermost first, as far as they are empty; an enclosing call that made them keeps them for
// its own end, so worker processes sharing the folder never remove it under one another.
inline py::object with_macro_folder(py::handle folder, const std::function<py::object()>& body) {
    py::object os = py::module_::import("os");
    py::object path = os.attr("path");
    std::vector<py::object> made;
    for (py::object f = path.attr("abspath")(folder); !truthy(path.attr("lexists")(f));) {
        made.push_back(f);
        py::object parent = path.attr("dirname")(f);
        if (parent.equal(f)) break;
        f = parent;
    }
    os.attr("makedirs")(folder, py::arg("exist_ok") = true);
    return try_finally(body, [&] {
        for (auto& f : made) {
            try {
                os.attr("rmdir")(f);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                break;  // holds files of its own by now: kept, with its parents
            }
        }
    });
}

}  // namespace zv::dbt
