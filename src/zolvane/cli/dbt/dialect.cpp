// zolvane.cli.dbt.dialect: the warehouse dialects and dbt minor releases the system supports.
#include "support/enums.hpp"
#include "support/modules.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    g["Enum"] = py::module_::import("enum").attr("Enum");
    str_enum(g, "DBTDialect",
             {{"BIGQUERY", "bigquery"},
              {"SNOWFLAKE", "snowflake"},
              {"DATABRICKS", "databricks"},
              {"REDSHIFT", "redshift"},
              {"POSTGRES", "postgres"},
              {"DUCKDB", "duckdb"}});
    str_enum(g, "DBTVersion",
             {{"v1_3", "1.3"}, {"v1_4", "1.4"}, {"v1_5", "1.5"}, {"v1_6", "1.6"}, {"v1_7", "1.7"}, {"v1_8", "1.8"}});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.dialect", zv::body);
