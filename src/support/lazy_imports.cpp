/*
 * Installs a module-level __getattr__ that imports a listed name on first read and stores it in
 * the globals, so later reads find it directly, plus a __dir__ that also lists names not yet
 * bound.
 */
#include "support/lazy_imports.hpp"

#include "support/pyfunc.hpp"

namespace zv {

void lazy_imports(py::dict g, std::vector<LazyImport> imports) {
    def(g, "__getattr__", {arg("name")}, [g, imports](Args& a) -> py::object {
        py::str name(a[0]);
        for (const LazyImport& entry : imports) {
            if (!name.equal(py::str(entry.name))) continue;
            py::object value = entry.whole ? py::module_::import(entry.module) : import_from(entry.module, entry.name);
            g[name] = value;
            return value;
        }
        // An unlisted name raises the same AttributeError text as a module without __getattr__.
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", g["__name__"].ptr(), name.ptr());
        throw py::error_already_set();
    });
    def(g, "__dir__", {}, [g, imports](Args&) -> py::object {
        py::list names(g.attr("keys")());
        for (const LazyImport& entry : imports)
            if (!g.contains(entry.name)) names.append(entry.name);
        return names;
    });
}

}  // namespace zv
