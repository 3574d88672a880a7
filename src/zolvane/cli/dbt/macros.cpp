// zolvane.cli.dbt.macros: runs a piece of Jinja and SQL in the warehouse as a temporary dbt macro, and reads back
// the result file the macro may write.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"

namespace zv {
namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// `text` as the body of a quoted Jinja string literal: Jinja reads backslash escapes there, so a backslash or a
// quote in a path (a project folder named "o'brien") cannot end the literal early.
py::object jinja_string_body(py::object text) {
    return text.attr("replace")("\\", "\\\\").attr("replace")("'", "\\'").attr("replace")("\"", "\\\"");
}

void write_text(py::handle path, py::handle text) {
    with_block(builtin("open")(path, "w"), [&](py::object f) { return f.attr("write")(text); });
}

py::object read_text(py::handle path) {
    return with_block(builtin("open")(path, "r"), [](py::object f) { return f.attr("read")(); });
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["time"] = py::module_::import("time");
    g["Optional"] = import_from("typing", "Optional");
    g["DBTProject"] = import_from("zolvane.cli.project", "DBTProject");
    g["adjust_path"] = import_from("zolvane.cli.utils.files_and_directories", "adjust_path");
    g["escape_path_for_os"] = import_from("zolvane.cli.utils.files_and_directories", "escape_path_for_os");

    py::object str_t = builtin("str"), bool_t = builtin("bool");
    py::object opt_str = g["Optional"][str_t];
    py::object result_t = builtin("tuple")[py::make_tuple(str_t, opt_str)];

    // Every name of a call carries one clock reading, so calls running at the same time in several processes on
    // one project never share a file. Both files are removed however the run ends.
    def(g, "generate_and_execute_macro",
        {arg_ann("proj", g["DBTProject"]), arg_ann("macro_name_prefix", str_t), arg_ann("macro_file_prefix", str_t),
         arg_ann("macro_template", str_t), arg_ann("macro_contents", str_t),
         arg_ann("save_path", opt_str, py::none()), arg_ann("save_file_prefix", opt_str, py::none()),
         arg_ann("save_file_suffix", opt_str, py::none()), arg_ann("write_json", bool_t, py::bool_(false)),
         arg_ann("macro_args", opt_str, py::none()), arg_ann("dbt_cache", bool_t, py::bool_(false))},
        [g](Args& a) -> py::object {
            py::object proj = a[0], macro_template = a[3], macro_contents = a[4];
            py::object save_path = a[5], save_file_prefix = a[6], save_file_suffix = a[7];
            // a[9], macro_args: the generated macros take no parameters, so there is nothing to hand them.
            py::object os = global(g, "os");
            py::object os_path = os.attr("path");
            py::object adjust_path = global(g, "adjust_path");
            py::str sep("_");

            py::object moment = py::str(global(g, "time").attr("time_ns")());
            py::object macro_name = a[1] + sep + moment;
            py::object macro_file = a[2] + sep + moment;
            py::object macro_in_dir = py::object(proj.attr("macro_path")) + py::str("/") + macro_file + py::str(".zolvane.sql");
            py::object macro_path = adjust_path(os_path.attr("join")(proj.attr("dbt_root_path"), macro_in_dir));
            os.attr("makedirs")(os_path.attr("dirname")(macro_path), py::arg("exist_ok") = true);

            py::object save_absolute_path = py::none();
            if (truthy(save_path) && truthy(save_file_prefix) && truthy(save_file_suffix)) {
                py::object file_name = save_file_prefix + sep + moment + py::str(".") + save_file_suffix;
                py::object save_relative_path = os_path.attr("join")(save_path, file_name);
                save_absolute_path = adjust_path(os_path.attr("join")(proj.attr("dbt_root_path"), save_relative_path));
                os.attr("makedirs")(os_path.attr("dirname")(save_absolute_path), py::arg("exist_ok") = true);
            }

            py::object macro = macro_template.attr("replace")("<macro_contents>", macro_contents)
                                   .attr("replace")("<macro_name>", macro_name);
            if (truthy(save_absolute_path)) {
                py::object escaped = global(g, "escape_path_for_os")(save_absolute_path);
                macro = macro.attr("replace")("<save_path>", jinja_string_body(escaped));
            }

            auto exists = [&](py::handle path) { return truthy(global(g, "os").attr("path").attr("exists")(path)); };
            return try_finally(
                [&]() -> py::object {
                    write_text(macro_path, macro);
                    py::list command;
                    command.append("run-operation");
                    command.append(macro_name);
                    py::object ran = proj.attr("run_dbt_command")(command, py::arg("write_json") = a[8],
                                                                  py::arg("dbt_cache") = a[10]);
                    py::object out = unpack(ran, 3)[0];
                    py::object saved = py::none();
                    if (truthy(save_absolute_path) && exists(save_absolute_path)) saved = read_text(save_absolute_path);
                    return py::make_tuple(out, saved);
                },
                [&] {
                    if (exists(macro_path)) global(g, "os").attr("remove")(macro_path);
                    if (truthy(save_absolute_path) && exists(save_absolute_path))
                        global(g, "os").attr("remove")(save_absolute_path);
                });
        },
        {.return_annotation = result_t});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.macros", zv::body);
