// zolvane.cli.utils.files_and_directories: JSON artifacts, paths, the working-directory guard and the
// decorators that put a directory or a file back after a call.
#include "support/modules.hpp"
#include "support/pyfunc.hpp"
#include "support/scope_guard.hpp"
#include "support/with_block.hpp"
#include "support/wrappers.hpp"
#include "zolvane/cli/whole_files/whole_reads.hpp"

namespace zv {
namespace {

py::object open_file(py::handle path, const char* mode, const char* encoding = nullptr) {
    py::object open = py::module_::import("builtins").attr("open");
    return encoding ? open(path, mode, py::arg("encoding") = encoding) : open(path, mode);
}

// with open(path, mode, ...) as f: return f.read() / f.write(data)
py::object read_all(py::handle path, const char* encoding = nullptr) {
    py::object f = open_file(path, "r", encoding);
    return try_finally([&] { return f.attr("read")(); }, [&] { f.attr("close")(); });
}

void write_all(py::handle path, const char* mode, py::handle data) {
    py::object f = open_file(path, mode);
    try_finally([&] { return f.attr("write")(data); }, [&] { f.attr("close")(); });
}

// The directory that holds `source_dir`: trailing separators are dropped first, so "a/b/" lies in "a" like
// "a/b" (otherwise the backup would be made inside the tree that the restore removes); the root stays the root.
py::object parent_of(py::dict g, py::handle source_dir) {
    py::object os = global(g, "os");
    py::object path = os.attr("path");
    py::object seps = os.attr("sep");
    if (!py::isinstance<py::none>(os.attr("altsep"))) seps = seps + os.attr("altsep");
    py::object text = os.attr("fspath")(source_dir);
    py::object stripped = text.attr("rstrip")(seps);
    if (!truthy(stripped) && truthy(text)) stripped = os.attr("sep");
    return path.attr("dirname")(stripped);
}

void body(py::dict g) {
    g["os"] = py::module_::import("os");
    g["shutil"] = py::module_::import("shutil");
    g["time"] = py::module_::import("time");
    g["orjson"] = py::module_::import("orjson");
    py::object str_t = py::module_::import("builtins").attr("str");

    // dbt writes its artifacts as UTF-8, so they are read as UTF-8 whatever the locale. dbt writes them over the
    // old file: one that a dbt process is writing is read once it has finished.
    def(g, "load_orjson", {arg("path")}, [g](Args& a) -> py::object {
        return cli::read_whole(
            a[0], [&] { return open_file(a[0], "r", "utf-8"); },
            [&](py::handle f) { return global(g, "orjson").attr("loads")(f.attr("read")()); }, true);
    });

    // Serialised before the file is opened, so a value that cannot be written never truncates the file.
    def(g, "save_orjson", {arg("path"), arg("contents")}, [g](Args& a) -> py::object {
        py::object data = global(g, "orjson").attr("dumps")(a[1]);
        write_all(a[0], "wb", data);
        return py::none();
    });

    def(g, "adjust_path", {arg_ann("path", str_t)}, [g](Args& a) -> py::object {
        py::object path = global(g, "os").attr("path");
        return path.attr("abspath")(path.attr("expanduser")(a[0]));
    }, {.return_annotation = str_t});

    def(g, "escape_path_for_os", {arg_ann("path", str_t)}, [](Args& a) -> py::object { return a[0]; },
        {.return_annotation = str_t});

    def(g, "cd", {arg("newdir")}, [g](Args& a) -> py::object {
        auto saved = std::make_shared<py::object>();
        py::object newdir = a[0];
        return make_scope_guard(
            [g, saved, newdir]() -> py::object {
                py::object os = global(g, "os");
                *saved = os.attr("getcwd")();
                os.attr("chdir")(newdir);
                return py::none();
            },
            [g, saved] { global(g, "os").attr("chdir")(*saved); });
    });

    def(g, "preserve_directory_state", {arg("source_dir")}, [g](Args& a) -> py::object {
        auto wrapper = [g](Args& w, py::handle func, py::handle source_dir) -> py::object {
            py::object ns = global(g, "time").attr("time_ns")();
            py::object name = py::str("zolvane_backup_") + py::str(ns);
            py::object backup_dir = global(g, "os").attr("path").attr("join")(parent_of(g, source_dir), name);
            global(g, "shutil").attr("copytree")(source_dir, backup_dir);
            return try_finally([&] { return call_with(func, w); },
                               [&] {
                                   py::object shutil = global(g, "shutil");
                                   shutil.attr("rmtree")(source_dir);
                                   shutil.attr("copytree")(backup_dir, source_dir);
                                   shutil.attr("rmtree")(backup_dir);
                               });
        };
        return make_decorator(g, "preserve_directory_state", wrapper, a[0]);
    });

    def(g, "preserve_file_state", {arg("file_path")}, [g](Args& a) -> py::object {
        auto wrapper = [g](Args& w, py::handle func, py::handle file_path) -> py::object {
            py::object exists = global(g, "os").attr("path").attr("exists");
            py::object saved = truthy(exists(file_path)) ? read_all(file_path) : py::none();
            py::object result = call_with(func, w);
            if (!truthy(exists(file_path))) return result;
            if (saved.is_none()) {
                // The file was made by the call: its earlier state is "no file".
                global(g, "os").attr("remove")(file_path);
            } else if (!saved.equal(read_all(file_path))) {
                write_all(file_path, "w", saved);
            }
            return result;
        };
        return make_decorator(g, "preserve_file_state", wrapper, a[0]);
    });
}

}  // namespace
}  // namespace zv

ZV_MODULE("zolvane.cli.utils.files_and_directories", zv::body);
