// The dbt commands `parse`, `compile`, `docs-generate`, `get` and `dbt`: one dbt operation of the project, its
// run triple printed as the envelope.
#include "zolvane/cli/commands/commands.hpp"

namespace zv::cli {

void define_dbt_operations(py::dict g, const Declarations& d) {
    def(g, "parse", d.project(), [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 0));
        print_json(g, run_envelope(proj.attr("dbt_parse")()));
        return py::none();
    });

    std::vector<Param> compile_params = concat({d.node_id("The node(s) to preview")}, d.project());
    compile_params.push_back(d.depth("predecessor_depth", 0));
    compile_params.push_back(d.depth("successor_depth", 0));
    compile_params.push_back(d.option("deferral_target_dir", d.optional_str(), py::none()));
    def(g, "compile", compile_params, [g](Args& a) -> py::object {
        py::object node_id = a[0], predecessor_depth = a[5], successor_depth = a[6], deferral = a[7];
        py::object zero = py::int_(0);
        bool manifest_req = py::len(node_id) > 1 || predecessor_depth > zero || successor_depth > zero;
        py::dict kw = project_kwargs(a, 1);
        kw["deferral_target_path"] = deferral;
        kw["manifest_req"] = manifest_req;
        py::object proj = global(g, "DBTProject")(**kw);
        bool defer = truthy(deferral);  // None and the empty text do not defer
        print_json(g, run_envelope(proj.attr("dbt_compile")(node_id, py::arg("predecessor_depth") = predecessor_depth,
                                                              py::arg("successor_depth") = successor_depth,
                                                              py::arg("defer") = defer)));
        return py::none();
    });

    def(g, "docs_generate", d.project(), [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 0));
        print_json(g, run_envelope(proj.attr("dbt_docs_generate")()));
        return py::none();
    });

    def(g, "get", concat({d.ctx()}, d.project()), [g](Args& a) -> py::object {
        py::object ctx = a[0], words = ctx.attr("args");
        if (py::len(words) == 0) {
            py::object usage_error = py::module_::import("click").attr("UsageError");
            raise(usage_error, usage_error("Missing key: dialect or version.", ctx));
        }
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 1));
        py::object key = words[py::int_(0)];
        py::dict env;
        if (key.equal(py::str("dialect")))
            env = envelope(py::bool_(true), proj.attr("dialect").attr("value"), py::str(""));
        else if (key.equal(py::str("version")))
            env = envelope(py::bool_(true), proj.attr("version").attr("value"), py::str(""));
        else
            env = envelope(py::bool_(false), py::str(""), py::str("Unknown key ") + key);
        print_json(g, env);
        return py::none();
    });
}

void define_dbt(py::dict g, const Declarations& d) {
    std::vector<Param> dbt_params = concat({d.ctx()}, d.project());
    dbt_params.push_back(d.option("force_terminal", d.bool_t, py::bool_(true)));
    def(g, "dbt", dbt_params, [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 1));
        py::dict env;
        try {
            env = run_envelope(proj.attr("run_dbt_command")(a[0].attr("args"), py::arg("force_terminal") = a[5]));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            env = error_envelope(e);
        }
        print_json(g, env);
        return py::none();
    });
}

}  // namespace zv::cli
