// zolvane.cli.utils.packages: rewrites the installed sources of library modules by plain text replacement, and
// writes the former text back.
#include "support/builtins.hpp"
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv {
namespace {

// Installed sources are Python files, UTF-8 unless they say otherwise.
py::object open_for_writing(py::handle file_path) { return open_utf8(file_path, "w"); }

void write_to(py::object file, py::handle text) {
    with_block(file, [&](py::object f) { return f.attr("write")(text); });
}

void body(py::dict g) {
    g["importlib"] = py::module_::import("importlib");
    g["inspect"] = py::module_::import("inspect");
    g["os"] = py::module_::import("os");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Dict", "List", "Tuple"}) g[name] = typing.attr(name);

    py::object str_t = py::module_::import("builtins").attr("str");
    py::object pair = g["Tuple"][py::make_tuple(str_t, str_t)];
    py::object module_dict_t = g["Dict"][py::make_tuple(str_t, g["List"][pair])];
    py::object reverse_helper_t = g["Dict"][py::make_tuple(str_t, pair)];

    def(g, "fix_imports", {arg_ann("module_dict", module_dict_t)},
        [g](Args& a) -> py::object {
            py::dict module_dict = a[0];
            // Every module is imported before any file is touched.
            py::dict modules;
            for (auto [name, pairs] : module_dict)
                modules[name] = global(g, "importlib").attr("import_module")(name);
            // Every replacement must find its text before any file is touched: a patch that no longer matches
            // the installed library would otherwise change nothing and pass for applied.
            py::list rewritten;
            for (auto [name, pairs] : module_dict) {
                py::object module = modules[name];
                py::object source = global(g, "inspect").attr("getsource")(module);
                py::object new_source = source;
                for (py::handle replacement : pairs) {
                    py::sequence from_to = py::reinterpret_borrow<py::sequence>(replacement);
                    if (!new_source.contains(from_to[0]))
                        raise(py::handle(PyExc_ValueError),
                              py::str("Text to replace not found in {}: {!r}").format(name, from_to[0]));
                    new_source = new_source.attr("replace")(from_to[0], from_to[1]);
                }
                rewritten.append(py::make_tuple(name, module, source, new_source));
            }
            py::dict reverse_helper;
            // A failure midway puts back the files already rewritten before the error passes on.
            on_error([&] {
                for (py::handle entry : rewritten) {
                    py::object name = entry[py::int_(0)], source = entry[py::int_(2)];
                    py::object spec = py::getattr(entry[py::int_(1)], "__spec__", py::none());
                    if (!truthy(spec)) continue;
                    py::object file_path = spec.attr("origin");
                    if (!truthy(file_path)) continue;
                    py::object file = open_for_writing(file_path);
                    // Recorded as soon as the file is opened (and emptied), so a failed write is put back too.
                    reverse_helper[name] = py::make_tuple(file_path, source);
                    write_to(file, entry[py::int_(3)]);
                }
            }, [&] { global(g, "reverse_fix_imports")(reverse_helper); });
            return reverse_helper;
        },
        {.return_annotation = reverse_helper_t});

    def(g, "reverse_fix_imports", {arg_ann("reverse_helper", reverse_helper_t)}, [g](Args& a) -> py::object {
        for (py::handle entry : a[0].attr("items")()) {
            py::sequence path_text = py::reinterpret_borrow<py::sequence>(entry[py::int_(1)]);
            if (truthy(global(g, "os").attr("path").attr("exists")(path_text[0])))
                write_to(open_for_writing(path_text[0]), path_text[1]);
        }
        return py::none();
    });

    // The block of GraphRunnableTask.handle_job_queue, as dbt-core 1.8 indents it, that skips the children of a
    // failed node; commented out, dbt runs them.
    g["prevent_skipping_on_error_from"] = py::str(
        "\n"
        "        if runner.node.unique_id in self._skipped_children:\n"
        "            cause = self._skipped_children.pop(runner.node.unique_id)\n"
        "            runner.do_skip(cause=cause)\n");
    g["prevent_skpping_on_error_to"] = py::str(
        "\n"
        "        # if runner.node.unique_id in self._skipped_children:\n"
        "        #     cause = self._skipped_children.pop(runner.node.unique_id)\n"
        "        #     runner.do_skip(cause=cause)\n");
    py::dict prevent;
    py::list pairs;
    pairs.append(py::make_tuple(g["prevent_skipping_on_error_from"], g["prevent_skpping_on_error_to"]));
    prevent["dbt.task.runnable"] = pairs;
    g["PREVENT_SKIPPING_ON_ERROR"] = prevent;
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.packages", zv::body);
