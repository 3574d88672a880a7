// The root scope of the tree the qualification diagnostics last walked while a model is prepared on this thread:
// the column walk reads the scopes of the same tree, and taking them from here spares it building them again. A
// tree is held at most until the next model's preparation.
#pragma once

#include <pybind11/pybind11.h>

namespace zv::lineage {
namespace py = pybind11;

// A model being prepared on this thread, for as long as it lives: only then are the walked scopes kept.
class Preparing {
public:
    Preparing();
    ~Preparing();
    Preparing(const Preparing&) = delete;
    Preparing& operator=(const Preparing&) = delete;
};

// Keeps the root scope of `tree`; `scopes`: what `traverse_scope(tree)` gave, whose last scope is the root that
// `build_scope(tree)` gives.
void remember_walked_scopes(py::handle tree, py::handle scopes);

// The root scope the diagnostics built for `tree`, or null when they walked another tree (or none); either way
// it is no longer kept.
py::object take_walked_scopes(py::handle tree);

void forget_walked_scopes();

}  // namespace zv::lineage
