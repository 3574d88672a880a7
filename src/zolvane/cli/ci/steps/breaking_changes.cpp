// zolvane.cli.ci.steps.breaking_changes: the placeholder check for breaking changes.
#include "support/modules.hpp"
#include "zolvane/cli/ci/steps/placeholder.hpp"

namespace zv {
namespace {

void body(py::dict g) {
    // The check marks itself in progress, shows the first summary and sleeps wait_seconds (5, a
    // class setting). It then shows the final summary and completes as SKIPPED.
    ci::define_placeholder_step(g, {.class_name = "BreakingChangesCheck",
                                    .id = "breaking_changes",
                                    .name = "Breaking Changes",
                                    .first_summary = "Running check for breaking changes...",
                                    .wait_seconds = 5,
                                    .final_summary = "Enable Breaking Changes in the Zolvane Cloud dashboard"});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.ci.steps.breaking_changes", zv::body);
