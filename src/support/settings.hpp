// Settings read from the environment when they are needed, so a caller that changes one is heard.
#pragma once

#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

// The whole-number setting `name`, of at least `least`; `fallback` when it is unset or blank. Any other value
// raises ValueError naming the setting.
long whole_number_setting(const char* name, long fallback, long least);

}  // namespace zv
