/*
 * Reads each selected model's compiled SQL on demand, keeping records and a done flag per manifest
 * position, so that records come out in manifest order and a failing lookup first runs every
 * earlier unread one.
 */
#include "zolvane/cli/lineage/workers/sql_lookups.hpp"

namespace zv::lineage {

SqlLookups::SqlLookups(py::handle proj, py::handle recompile_if_necessary, const ProjectNames& names)
    : proj_(proj), recompile_(recompile_if_necessary), names_(names), done_(names.models.size()),
      records_(names.models.size()) {}

py::object SqlLookups::relation_sql(const std::vector<size_t>& models) {
    py::object sql = py::none();
    // Every model is looked up, even though only the last result is kept, so that each one leaves
    // its records.
    for (size_t model : models) sql = look_up(model);
    return sql;
}

py::list SqlLookups::records() const {
    py::list all;
    for (const py::object& model_records : records_)
        if (model_records) all.attr("extend")(model_records);
    return all;
}

py::object SqlLookups::look_up(size_t model) {
    done_[model] = true;
    py::list records;
    try {
        py::object sql = read_model_sql(proj_, names_.models[model].first, records, recompile_);
        if (py::len(records) > 0) records_[model] = records;
        return sql;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Each lookup sets its done flag before reading, so this recursion visits every earlier
        // model at most once.
        for (size_t earlier = 0; earlier < model; ++earlier)
            if (!done_[earlier]) look_up(earlier);  // one that fails raises its own error instead
        throw;
    }
}

}  // namespace zv::lineage
