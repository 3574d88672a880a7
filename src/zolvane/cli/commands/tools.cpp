// The tool commands `write-yaml` (new descriptions into a schema YAML file) and `install-dbt` (the dbt adapter
// of a dialect and version, with its outcome as the envelope).
#include "zolvane/cli/commands/commands.hpp"

#include "support/unpacking.hpp"
#include "support/with_block.hpp"

namespace zv::cli {

void define_write_yaml(py::dict g, const Declarations& d) {
    std::vector<Param> params = {d.option("yaml_file_path", d.str_t), d.option("data", d.optional_str(), py::none()),
                                 d.option("file", d.optional_str(), py::none())};
    def(g, "write_yaml", params, [g](Args& a) -> py::object {
        py::object data = a[1];
        if (truthy(a[2])) {
            data = with_block(builtin("open")(a[2], "r"), [](py::object f) { return f.attr("read")(); });
        }
        global(g, "modify_yaml")(a[0], data);
        return py::none();
    });
}

void define_install_dbt(py::dict g, const Declarations& d) {
    std::vector<Param> params = {d.option("dialect", g["DBTDialect"]), d.option("version", g["DBTVersion"])};
    def(g, "install_dbt", params, [g](Args& a) -> py::object {
        // The JSON text is made inside the guard: an installer result that cannot be written becomes the error
        // envelope too.
        py::object text;
        try {
            std::vector<py::object> result =
                unpack(global(g, "setup_dbt")(py::arg("dialect") = a[0], py::arg("version") = a[1]), 2);
            // A failed installation leaves pip's error in the first text, which is never empty then.
            py::dict env;
            env["success"] = py::bool_(!truthy(result[0]));
            env["stderr"] = result[0];
            env["stdout"] = result[1];
            text = global(g, "json").attr("dumps")(env);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            text = global(g, "json").attr("dumps")(error_envelope(e));
        }
        builtin("print")(text);
        return py::none();
    });
}

}  // namespace zv::cli
