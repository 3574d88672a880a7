// The package entry: `PyInit_zolvane`, the module table and the finder/loader that serve every submodule of the
// package from this one extension module.
#include <Python.h>

#include <map>
#include <set>
#include <string>

#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/thread_exit.hpp"

namespace zv {
namespace {

std::map<std::string, ModuleBody>& module_table() {
    static std::map<std::string, ModuleBody> table;
    return table;
}

// Subpackages with a package body of their own (which defines nothing) and namespace packages (no body).
const std::set<std::string> kRegularPackages = {
    "zolvane.cli",          "zolvane.cli.ci",      "zolvane.cli.ci.steps", "zolvane.cli.lib",
    "zolvane.cli.lineage",  "zolvane.cli.preview", "zolvane.cli.utils",
};
const std::set<std::string> kNamespacePackages = {"zolvane.cli.ci.checks", "zolvane.cli.dbt", "zolvane.cloud"};

bool is_package(const std::string& name) {
    return kRegularPackages.count(name) || kNamespacePackages.count(name);
}

// A module spec's origin is text, not a file: its stem is the module's last name (so click names the program
// "python -m zolvane" when it runs as `zolvane.__main__`).
std::string origin_of(const std::string& name) {
    std::string path = name;
    for (char& c : path)
        if (c == '.') c = '/';
    if (is_package(name)) path += "/__init__";
    return "zolvane:" + path;
}

void run_body(const std::string& name, py::dict g) {
    auto it = module_table().find(name);
    if (it != module_table().end()) it->second(g);
}

py::object make_finder() {
    py::object machinery = py::module_::import("importlib.machinery");
    py::dict ns;
    ns["__module__"] = "zolvane";
    ns["__qualname__"] = "ZolvaneFinder";
    ns["__doc__"] = "Serves the submodules of the package from its extension module.";
    const std::string mod = "zolvane";
    ns["find_spec"] = make_function(
        mod, "ZolvaneFinder.find_spec", {arg("self"), arg("fullname"), arg("path", py::none()), arg("target", py::none())},
        [machinery](Args& a) -> py::object {
            // Every name this finder does not serve gets None, also one that is no text or has no UTF-8 form
            // (a lone surrogate), so the finders after it still see it.
            Py_ssize_t size = 0;
            const char* text = PyUnicode_Check(a[1].ptr()) ? PyUnicode_AsUTF8AndSize(a[1].ptr(), &size) : nullptr;
            if (!text) {
                PyErr_Clear();
                return py::none();
            }
            std::string name(text, size);
            if (kNamespacePackages.count(name))
                return machinery.attr("ModuleSpec")(name, py::none(), py::arg("is_package") = true);
            if (!kRegularPackages.count(name) && !module_table().count(name)) return py::none();
            return machinery.attr("ModuleSpec")(name, a[0], py::arg("origin") = origin_of(name),
                                                py::arg("is_package") = is_package(name));
        });
    ns["create_module"] = make_function(mod, "ZolvaneFinder.create_module", {arg("self"), arg("spec")},
                                        [](Args&) -> py::object { return py::none(); });
    ns["exec_module"] = make_function(mod, "ZolvaneFinder.exec_module", {arg("self"), arg("module")}, [](Args& a) {
        py::object module = a[1];
        run_body(py::str(module.attr("__spec__").attr("name")), module.attr("__dict__"));
        return py::object(py::none());
    });
    // runpy executes this code in the namespace it prepares for `python -m`: it runs the module body there.
    ns["get_code"] = make_function(mod, "ZolvaneFinder.get_code", {arg("self"), arg("fullname")}, [](Args& a) {
        std::string name = py::str(a[1]);
        if (!module_table().count(name) && !kRegularPackages.count(name))
            raise(py::module_::import("builtins").attr("ImportError"), "cannot find module " + name);
        py::object compile = py::module_::import("builtins").attr("compile");
        return compile("__loader__.exec_in(globals())", origin_of(name), "exec");
    });
    ns["exec_in"] = make_function(mod, "ZolvaneFinder.exec_in", {arg("self"), arg("namespace")}, [](Args& a) {
        py::dict g = a[1];
        run_body(py::str(g["__spec__"].attr("name")), g);
        return py::object(py::none());
    });
    ns["is_package"] = make_function(mod, "ZolvaneFinder.is_package", {arg("self"), arg("fullname")},
                                     [](Args& a) -> py::object { return py::bool_(is_package(py::str(a[1]))); });
    ns["get_source"] = make_function(mod, "ZolvaneFinder.get_source", {arg("self"), arg("fullname")},
                                     [](Args&) -> py::object { return py::none(); });
    py::object cls = py::module_::import("builtins").attr("type")("ZolvaneFinder", py::make_tuple(), ns);
    return cls();
}

void install_finder() {
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (py::handle finder : meta_path)
        if (py::str(py::type::of(finder).attr("__qualname__")).cast<std::string>() == "ZolvaneFinder") return;
    meta_path.insert(0, make_finder());
}

int package_exec(PyObject* module) {
    // The modules keep process-wide state (the sqlglot classes the lineage reads among it): a second interpreter
    // would replace it under the main one. CPython refuses isolated subinterpreters by itself, not legacy ones.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module zolvane does not support loading in subinterpreters");
        return -1;
    }
    ThreadExitGuard thread_exit;
    try {
        install_finder();
        if (!PyObject_HasAttrString(module, "__path__")) PyObject_SetAttrString(module, "__path__", py::list().ptr());
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(package_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "zolvane", nullptr, 0, nullptr, package_slots,
                           nullptr, nullptr, nullptr};

}  // namespace

ModuleRegistration::ModuleRegistration(const char* full_name, ModuleBody body) { module_table()[full_name] = body; }

}  // namespace zv

// Multi-phase initialisation: the import system registers the module in sys.modules before the package body
// runs and removes it again if the body fails.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_zolvane() {
    return PyModuleDef_Init(&zv::package_def);
}
