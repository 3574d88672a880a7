#include "zolvane/cli/lineage/preparation/builtin_functions.hpp"

#include "support/text.hpp"

namespace zv::lineage {

namespace {

py::object listed_names() {
    py::object connect = py::module_::import("duckdb").attr("connect");
    py::object connection = connect(":memory:");
    py::list rows = connection.attr("execute")("select distinct lower(function_name) from duckdb_functions() "
                                               "where internal")
                        .attr("fetchall")();
    connection.attr("close")();
    py::set names;
    for (py::handle row : rows) names.add(py::tuple(py::reinterpret_borrow<py::object>(row))[0]);
    return py::frozenset(names);
}

}  // namespace

bool built_into_duckdb(py::handle name) {
    // Asked once per process and kept to its end (never destroyed: released after the interpreter ends otherwise).
    // The list is made before it is kept, so a thread that asks meanwhile makes its own.
    static py::object* names = nullptr;
    if (!names) {
        py::object made = listed_names();
        if (!names) names = new py::object(std::move(made));
    }
    return names->contains(str_lower(name));
}

}  // namespace zv::lineage
