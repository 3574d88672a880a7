// zolvane.cli.dbt.profile_helpers: profile patch tables, per dialect, for the profile-patching decorator.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

// A fresh key rule {"value": ..., ["alternative_keys": ...,] "add_if_missing": ...}.
py::dict key_rule(py::object value, py::object alternative_keys, bool add_if_missing) {
    py::dict rule;
    rule["value"] = value;
    if (alternative_keys) rule["alternative_keys"] = alternative_keys;
    rule["add_if_missing"] = py::bool_(add_if_missing);
    return rule;
}

py::dict entry(const char* profile_key, py::dict rule) {
    py::dict out;
    out[profile_key] = rule;
    return out;
}

void body(py::dict g) {
    g["DBTDialect"] = import_from("zolvane.cli.dbt.dialect", "DBTDialect");
    py::object dialects = g["DBTDialect"];
    py::object bigquery = dialects.attr("BIGQUERY");

    // Every dialect but BigQuery keeps its schema under "schema"; BigQuery's entry is keyed by the member and
    // comes last.
    py::dict schema_helper;
    for (py::handle dialect : dialects) {
        if (dialect.is(bigquery)) continue;
        schema_helper[dialect.attr("value")] = entry("schema", key_rule(py::str(""), {}, false));
    }
    py::list bigquery_alternatives;
    bigquery_alternatives.append("schema");
    schema_helper[bigquery] = entry("dataset", key_rule(py::str(""), bigquery_alternatives, false));
    g["SCHEMA_HELPER"] = schema_helper;

    py::dict maximum_bytes_billed;
    maximum_bytes_billed[bigquery] = entry("maximum_bytes_billed", key_rule(py::int_(1), py::list(), true));
    g["MAXIMUM_BYTES_BILLED"] = maximum_bytes_billed;
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.profile_helpers", zv::body);
