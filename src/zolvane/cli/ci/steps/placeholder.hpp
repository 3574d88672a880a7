// The placeholder CI steps (breaking changes, cost optimization) hold a place on the pull request for checks
// that are switched on in the cloud dashboard. They differ only in their texts and their wait.
#pragma once

#include "support/pyfunc.hpp"

namespace zv::ci {

struct PlaceholderStep {
    const char* class_name;
    const char* id;
    const char* name;
    const char* first_summary;
    int wait_seconds;
    const char* final_summary;
};

// Binds the module's imports and the step class into the module globals.
void define_placeholder_step(py::dict g, const PlaceholderStep& step);

}  // namespace zv::ci
