// zolvane.cli.lineage._worker: where a worker process of the lineage over workers starts. Apart from
// `zolvane.cli.lineage.lineage`, whose body loads networkx and the project model for its declarations: a worker
// only prepares and walks models, and eight of them would each carry those modules for nothing.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "zolvane/cli/lineage/sql/sqlglot_tree.hpp"
#include "zolvane/cli/lineage/workers/parallel_lineage.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    sqlglot_tree::load_classes(import_from("sqlglot", "exp"));
    def(g, "_lineage_worker", {arg("connection")}, [](Args& a) -> py::object {
        lineage::serve_lineage_worker(a[0]);
        return py::none();
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.lineage._worker", zv::body);
