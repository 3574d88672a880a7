#include "support/enums.hpp"

namespace zv {

py::object str_enum(py::dict g, const char* name, const std::vector<std::pair<const char*, const char*>>& members) {
    py::object str_type = py::module_::import("builtins").attr("str");
    py::object enum_type = py::module_::import("enum").attr("Enum");
    py::tuple bases = py::make_tuple(str_type, enum_type);
    py::object meta = py::type::of(enum_type);
    // The metaclass's own namespace (not a plain dict) is what registers the members, as in a class statement.
    py::object ns = meta.attr("__prepare__")(name, bases);
    ns["__module__"] = g["__name__"];
    ns["__qualname__"] = name;
    for (const auto& [member, value] : members) ns[member] = value;
    py::object cls = meta(name, bases, ns);
    g[name] = cls;
    return cls;
}

}  // namespace zv
