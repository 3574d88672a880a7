// The dbt commands `parse`, `compile`, `docs-generate`, `get` and `dbt`: one dbt operation of the project, its
// run triple printed as the envelope.
#include "zolvane/cli/commands/commands.hpp"

#include "zolvane/cli/project/unknown_nodes.hpp"

namespace zv::cli {

namespace {

// The envelope of a compile. dbt answers a selection that matches nothing with success ("Nothing to do"): when
// none of the ids is in the manifest the compile wrote, the envelope fails and names each id not found.
py::dict nothing_found(py::dict g, py::handle proj, py::handle node_ids, py::handle ran) {
    py::dict env = run_envelope(ran);
    if (!truthy(env["success"]) || !truthy(global(g, "os").attr("path").attr("exists")(proj.attr("manifest_path"))))
        return env;
    proj.attr("mount_manifest")(py::arg("force_read") = true);
    py::list unknown = unknown_node_ids(proj, node_ids);
    size_t requested = py::len(py::set(py::reinterpret_borrow<py::object>(node_ids)));
    if (py::len(unknown) == 0 || py::len(unknown) < requested) return env;  // dbt compiled the ids it knows
    py::list messages;
    for (py::handle id : unknown) messages.append(node_not_found(proj, id).attr("msg"));
    return envelope(py::bool_(false), env["stdout"], py::str("\n").attr("join")(messages));
}

}  // namespace

void define_dbt_operations(py::dict g, const Declarations& d) {
    def(g, "parse", d.project(), [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 0));
        print_json(g, run_envelope(proj.attr("dbt_parse")()));
        return py::none();
    });

    std::vector<Param> compile_params = concat({d.node_id("The node(s) to preview")}, d.project());
    compile_params.push_back(d.option("predecessor_depth", d.int_t, py::int_(0)));
    compile_params.push_back(d.option("successor_depth", d.int_t, py::int_(0)));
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
        py::object ran = proj.attr("dbt_compile")(node_id, py::arg("predecessor_depth") = predecessor_depth,
                                                  py::arg("successor_depth") = successor_depth,
                                                  py::arg("defer") = defer);
        print_json(g, nothing_found(g, proj, node_id, ran));
        return py::none();
    });

    def(g, "docs_generate", d.project(), [g](Args& a) -> py::object {
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 0));
        print_json(g, run_envelope(proj.attr("dbt_docs_generate")()));
        return py::none();
    });

    def(g, "get", concat({d.ctx()}, d.project()), [g](Args& a) -> py::object {
        py::object words = a[0].attr("args");
        py::object proj = global(g, "DBTProject")(**project_kwargs(a, 1));
        // A failure of the command (status 1, nothing printed), told in a line on standard error.
        if (py::len(words) == 0) {
            py::object failure = py::module_::import("click").attr("ClickException");
            raise(failure, failure("Missing key: dialect or version."));
        }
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
