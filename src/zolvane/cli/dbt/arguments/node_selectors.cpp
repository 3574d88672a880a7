/*
 * Splits the id on dots. A model id with over three parts joins the parts from the third onward,
 * and any other id gives its last part.
 */
#include "zolvane/cli/dbt/arguments/node_selectors.hpp"

#include "support/text.hpp"

namespace zv::cli {

py::object node_selector(py::handle node_id) {
    py::list parts = node_id.attr("split")(".");
    if (utf8_bytes(node_id).starts_with("model.") && py::len(parts) > 3)
        return py::str(".").attr("join")(parts[py::slice(2, py::len(parts), 1)]);
    return parts[py::len(parts) - 1];
}

}  // namespace zv::cli
