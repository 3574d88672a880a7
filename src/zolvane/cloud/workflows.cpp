// zolvane.cloud.workflows: announcing a CI or refresh job to the cloud service as a workflow run.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"

namespace zv {
namespace {

// True when the service accepted the run; a transport failure is raised.
void define_workflow_run(py::dict g, const char* name, const char* job_key) {
    py::object str_t = builtin("str");
    def(g, name, {arg_ann("org", str_t), arg_ann("token", str_t)}, [g, job_key](Args& a) -> py::object {
        py::object api = global(g, "ZolvaneCloudAPI")(py::arg("org") = a[0], py::arg("token") = a[1]);
        return api.attr("create_workflow_run")(py::arg("job_key") = job_key).attr("ok");
    }, {.return_annotation = builtin("bool")});
}

void body(py::dict g) {
    g["ZolvaneCloudAPI"] = import_from("zolvane.cloud.api", "ZolvaneCloudAPI");
    define_workflow_run(g, "create_ci_workflow_run", "CI_JOB");
    define_workflow_run(g, "create_refresh_artifacts_workflow_run", "REFRESH_ARTIFACTS");
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cloud.workflows", zv::body);
