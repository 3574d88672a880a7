// zolvane.cli.dbt.macros: runs a piece of Jinja and SQL in the warehouse as a temporary dbt macro, and reads back
// the result file the macro may write.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/unpacking.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/dbt/generated_macros/macro_files.hpp"
#include "zolvane/cli/stops/stops.hpp"
#include "zolvane/cli/whole_files/whole_writes.hpp"

#include <optional>

namespace zv {
namespace {

// `text` as the body of a quoted Jinja string literal: Jinja reads backslash escapes there, so a backslash or a
// quote in a path (a project folder named "o'brien") cannot end the literal early.
py::object jinja_string_body(py::object text) {
    return text.attr("replace")("\\", "\\\\").attr("replace")("'", "\\'").attr("replace")("\"", "\\\"");
}

// The result file is written by the macro, in the encoding of the locale dbt runs under: ours, or that of the
// dbt process, which inherits our environment.
py::object read_text(py::handle path) {
    return with_block(builtin("open")(path, "r"), [](py::object f) { return f.attr("read")(); });
}

// The names and paths of one call, all carrying the same clock reading.
struct MacroFiles {
    py::object macro_name, macro_path, save_path;  // save_path: the result file's absolute path, or None
};

MacroFiles name_files(py::dict g, py::handle proj, py::object name_prefix, py::object file_prefix,
                      py::handle save_path, py::handle save_file_prefix, py::handle save_file_suffix) {
    py::object os = global(g, "os");
    py::object join = os.attr("path").attr("join"), dirname = os.attr("path").attr("dirname");
    py::object adjust_path = global(g, "adjust_path");
    py::str sep("_");
    py::object moment = py::str(global(g, "time").attr("time_ns")());

    MacroFiles files{name_prefix + sep + moment, py::none(), py::none()};
    py::object macro_file = file_prefix + sep + moment + py::str(".zolvane.sql");
    py::object in_macro_dir = py::object(proj.attr("macro_path")) + py::str("/") + macro_file;
    files.macro_path = adjust_path(join(proj.attr("dbt_root_path"), in_macro_dir));

    if (truthy(save_path) && truthy(save_file_prefix) && truthy(save_file_suffix)) {
        py::object result_file = save_file_prefix + sep + moment + py::str(".") + save_file_suffix;
        files.save_path = adjust_path(join(proj.attr("dbt_root_path"), join(save_path, result_file)));
        os.attr("makedirs")(dirname(files.save_path), py::arg("exist_ok") = true);
    }
    return files;
}

// Plain replacements, the contents first: placeholders inside the contents are filled too.
py::object fill_template(py::dict g, py::object macro_template, py::handle contents, const MacroFiles& files) {
    py::object macro =
        macro_template.attr("replace")("<macro_contents>", contents).attr("replace")("<macro_name>", files.macro_name);
    if (!truthy(files.save_path)) return macro;
    py::object path = global(g, "escape_path_for_os")(files.save_path);
    return macro.attr("replace")("<save_path>", jinja_string_body(path));
}

// Runs the macro, once written, and reads its result: (stdout, stderr, success, result text or None).
py::object run_macro(py::dict g, py::handle proj, const MacroFiles& files, py::handle write_json,
                     py::handle dbt_cache) {
    py::list command;
    command.append("run-operation");
    command.append(files.macro_name);
    py::object ran = proj.attr("run_dbt_command")(command, py::arg("write_json") = write_json,
                                                  py::arg("dbt_cache") = dbt_cache);
    std::vector<py::object> run = unpack(ran, 3);
    py::object saved = py::none();
    // Only a run that dbt finished leaves a whole result: a macro that fails while writing it (a value the
    // locale's encoding cannot hold) leaves part of it behind.
    if (truthy(run[2]) && truthy(files.save_path) &&
        truthy(global(g, "os").attr("path").attr("exists")(files.save_path)))
        saved = read_text(files.save_path);
    return py::make_tuple(run[0], run[1], run[2], saved);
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

    std::vector<Param> common = {
        arg_ann("proj", g["DBTProject"]), arg_ann("macro_name_prefix", str_t), arg_ann("macro_file_prefix", str_t),
        arg_ann("macro_template", str_t), arg_ann("macro_contents", str_t), arg_ann("save_path", opt_str, py::none()),
        arg_ann("save_file_prefix", opt_str, py::none()), arg_ann("save_file_suffix", opt_str, py::none()),
        arg_ann("write_json", bool_t, py::bool_(false))};

    // The whole outcome of a macro run: dbt's run triple (stdout, stderr, success) and the result text, for the
    // callers that must know whether dbt succeeded. Every name of a call carries one clock reading, so calls
    // running at the same time in several processes on one project never share a file. Both files are removed
    // however the run ends, and so is a macro folder made for the call; the macro files that runs which ended
    // without removing theirs (killed outright) left in the folder are removed first, never a user's.
    std::vector<Param> run_params = common;
    run_params.push_back(arg_ann("dbt_cache", bool_t, py::bool_(false)));
    def(g, "execute_macro", run_params, [g](Args& a) -> py::object {
        py::object proj = a[0];
        MacroFiles files = name_files(g, proj, a[1], a[2], a[5], a[6], a[7]);
        py::object macro = fill_template(g, a[3], a[4], files);
        dbt::remove_macro_files_of_ended_runs(global(g, "os").attr("path").attr("dirname")(files.macro_path));
        std::optional<stops::GeneratedFile> result_file;
        if (truthy(files.save_path)) result_file.emplace(files.save_path);
        return try_finally(
            [&] {
                return dbt::with_macro_file(files.macro_path, macro,
                                            [&] { return run_macro(g, proj, files, a[8], a[9]); });
            },
            [&] {
                if (truthy(files.save_path)) cli::remove_if_present(files.save_path);
            });
    }, {.return_annotation = builtin("tuple")[py::make_tuple(str_t, str_t, bool_t, opt_str)]});

    // dbt's standard output and the result text.
    std::vector<Param> params = common;
    params.push_back(arg_ann("macro_args", opt_str, py::none()));  // the generated macros take no arguments
    params.push_back(arg_ann("dbt_cache", bool_t, py::bool_(false)));
    def(g, "generate_and_execute_macro", params, [g](Args& a) -> py::object {
        py::tuple args(9);
        for (size_t i = 0; i < 9; ++i) args[i] = a[i];
        std::vector<py::object> run = unpack(global(g, "execute_macro")(*args, py::arg("dbt_cache") = a[10]), 4);
        return py::make_tuple(run[0], run[3]);
    }, {.return_annotation = builtin("tuple")[py::make_tuple(str_t, opt_str)]});
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.dbt.macros", zv::body);
