// The per-model record classes of the preview modules (`PreviewOutput`, `ValidationOutput`, `DescribeOutput`):
// a list of errors (or None) first, then the model's findings.
#pragma once

#include "support/pyfunc.hpp"

#include <vector>

namespace zv::preview {

struct RecordField {
    const char* name;
    py::object annotation;
};

// Where a record class declares the types of its fields: as class annotations, or on `__init__`'s parameters.
enum class Annotated { OnClass, OnInit };

// Defines the record class `name` in the module globals `g`: `__init__(self, <fields>)` keeps the fields in their
// order, and `to_dict()` returns them as a mapping in that order, the errors (the first field) as the `to_dict()`
// of each (an empty list for None). `to_dict_annotation` is the declared result of `to_dict`.
void define_record(py::dict g, const char* name, const std::vector<RecordField>& fields, Annotated where,
                   py::object to_dict_annotation);

}  // namespace zv::preview
