/*
 * Builds a record class at run time from a list of fields. One pass over the fields collects their
 * names and puts each annotation either in a class-level dictionary or on the matching `__init__`
 * parameter. The generated `__init__` and `to_dict` both capture that same name list, so they
 * always agree on the order of the fields.
 */
#include "zolvane/cli/preview/model_runs/records.hpp"

#include <string>

namespace zv::preview {

void define_record(py::dict g, const char* name, const std::vector<RecordField>& fields, Annotated where,
                   py::object to_dict_annotation) {
    ClassBuilder cls(g, name);
    std::vector<std::string> names;
    std::vector<Param> params = {arg("self")};
    py::dict annotations;
    for (const RecordField& field : fields) {
        names.emplace_back(field.name);
        if (where == Annotated::OnClass) {
            annotations[field.name] = field.annotation;
            params.push_back(arg(field.name));
        } else {
            params.push_back(arg_ann(field.name, field.annotation));
        }
    }
    if (where == Annotated::OnClass) cls.set("__annotations__", annotations);

    cls.method("__init__", params, [names](Args& a) -> py::object {
        // a[0] is self, so field i arrives as a[i + 1].
        for (size_t i = 0; i < names.size(); ++i) py::setattr(a[0], names[i].c_str(), a[i + 1]);
        return py::none();
    });
    cls.method("to_dict", {arg("self")}, [names](Args& a) -> py::object {
        py::dict out;
        py::list errors;
        // Only the first field is converted error by error; every later field goes into the
        // mapping exactly as stored.
        py::object stored = a[0].attr(names[0].c_str());
        if (!stored.is_none())
            for (py::handle error : stored) errors.append(error.attr("to_dict")());
        out[names[0].c_str()] = errors;
        for (size_t i = 1; i < names.size(); ++i) out[names[i].c_str()] = a[0].attr(names[i].c_str());
        return out;
    }, {.return_annotation = std::move(to_dict_annotation)});
    cls.finish();
}

}  // namespace zv::preview
