// zolvane.cli.dbt.commands: which dbt commands take the deferral flags and which take no target path.
#include "support/modules.hpp"

namespace zv {
namespace {

py::list texts(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

void body(py::dict g) {
    g["DEFER_ELIGIBLE"] = texts({"run", "test", "build", "compile", "snapshot"});
    g["NOT_TARGET_ELIGIBLE"] = texts({"debug", "deps", "init"});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.commands", zv::body);
