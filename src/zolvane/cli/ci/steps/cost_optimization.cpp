// zolvane.cli.ci.steps.cost_optimization: the placeholder check for cost improvements.
#include "support/modules.hpp"
#include "zolvane/cli/ci/steps/placeholder.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    // This is the same placeholder flow as the breaking-changes check, with its own texts and a
    // 30-second wait before completing as SKIPPED.
    ci::define_placeholder_step(g, {.class_name = "CostOptimizationCheck",
                                    .id = "cost_optimization",
                                    .name = "Cost Optimization",
                                    .first_summary = "Analyzing for cost improvements",
                                    .wait_seconds = 30,
                                    .final_summary = "Enable cost optimization in the Zolvane Cloud dashboard"});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.steps.cost_optimization", zv::body);
