// zolvane.cli.dbt.templates: dbt macro templates filled by plain replacement of their placeholder tokens.
#include "support/modules.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["BASIC_MACRO_TEMPLATE"] = py::str(
        "{% macro <macro_name>() %}\n"
        "<macro_contents>\n"
        "{% endmacro %}");
    g["QUERY_PREVIEW_TEMPLATE"] = py::str(
        "{% macro <macro_name>() %}\n"
        "{% set preview %}\n"
        "<macro_contents>\n"
        "{% endset %}\n"
        "{% set results = run_query(preview) %}\n"
        "{{ results.to_json('<save_path>') }}\n"
        "{% endmacro %}");
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.templates", zv::body);
