#include "zolvane/cli/whole_files/whole_artifacts.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"
#include "zolvane/cli/whole_files/whole_reads.hpp"
#include "zolvane/cli/whole_files/whole_writes.hpp"

namespace zv::cli {
namespace {

// dbt's modules that open the files of its target folder: the artifacts' writer and reader (dbt_common's from 1.8
// on), the parser (partial_parse.msgpack) and the compiler (graph.gpickle, graph_summary.json).
const char* const kOpeners[] = {"dbt_common.clients.system", "dbt.clients.system", "dbt.parser.manifest",
                                "dbt.compilation"};
const char* const kModule = "zolvane.cli.project";

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The new file's registration as what an end at once removes, owned by the object that writes it.
py::capsule leftover(py::handle path) {
    return py::capsule(new stops::GeneratedFile(path),
                       [](void* registered) { delete static_cast<stops::GeneratedFile*>(registered); });
}

// A file that dbt wrote whole and that stays beside its former one, until the run it belongs to decides
// (`with_file_held`): the new file, its stream (kept open, so that the new file keeps its lock) and its
// registration as what an end at once removes.
struct HeldWrite {
    NewFile file;
    py::object stream;
    py::object leftover;
};
// The file that the run of `with_file_held` holds (its real path), and what dbt last wrote for it.
struct HeldFile {
    py::object final;
    std::optional<HeldWrite> written;
};
thread_local HeldFile* held_file = nullptr;

// Lets go of what was written for `held`: it takes the place of the former file when `keep`, else it goes; its
// stream is closed last.
void release(HeldFile& held, bool keep) {
    if (!held.written) return;
    HeldWrite write = *std::exchange(held.written, std::nullopt);
    try_finally(
        [&] {
            keep ? put_in_place(write.file, held.final) : discard(write.file);
            return py::none();
        },
        [&] { write.stream.attr("close")(); });
}

// Closes the new file of `whole`; when dbt wrote everything, it takes the place of the former one first (or waits
// beside it when its run holds it), else it goes. Its stream's descriptor, which holds its lock, is closed last.
void finish(py::handle whole, bool wrote_all) {
    py::dict state = whole.attr("__dict__");
    if (!state.contains("_temp")) return;  // closed already
    NewFile file{state["_stream"].attr("fileno")(), state.attr("pop")("_temp")};
    py::object stream = state["_stream"], final = state["_final"];
    bool held = false;
    try_finally(
        [&] {
            return try_finally(
                [&] {
                    on_error([&] { stream.attr("flush")(); }, [&] { discard(file); });
                    if (!wrote_all) {
                        discard(file);
                    } else if (held_file && held_file->final.equal(final)) {
                        release(*held_file, false);  // written again
                        held_file->written = HeldWrite{file, stream, state["_leftover"]};
                        held = true;
                    } else {
                        put_in_place(file, final);
                    }
                    return py::none();
                },
                [&] {
                    if (!held) stream.attr("close")();
                });
        },
        [&] { state.attr("pop")("_leftover", py::none()); });
}

// A file that dbt writes: its stream's attributes, with a close that puts it in place.
py::object whole_file_class() {
    static py::object* cls = [] {
        py::dict scratch;  // the class is bound nowhere
        scratch["__name__"] = kModule;
        ClassBuilder whole(scratch, "WholeFile");
        whole.method("__init__", {arg("self"), arg("stream"), arg("temp"), arg("final")}, [](Args& a) -> py::object {
            py::object self = a[0];
            self.attr("_stream") = a[1];
            self.attr("write") = a[1].attr("write");  // dbt's JSON writer calls it once per piece
            self.attr("_temp") = a[2];
            self.attr("_final") = a[3];
            self.attr("_leftover") = leftover(a[2]);
            return py::none();
        });
        whole.method("__enter__", {arg("self")}, [](Args& a) -> py::object { return a[0]; });
        whole.method("__exit__", {arg("self"), star_args("exc")}, [](Args& a) -> py::object {
            finish(a[0], a[1][py::int_(0)].is_none());
            return py::bool_(false);
        });
        whole.method("close", {arg("self")}, [](Args& a) -> py::object {
            finish(a[0], true);
            return py::none();
        });
        whole.method("__getattr__", {arg("self"), arg("name")}, [](Args& a) -> py::object {
            return a[0].attr("__dict__")["_stream"].attr(a[1]);
        });
        return new py::object(whole.finish());
    }();
    return *cls;
}

// Opens a new file beside `final` as `open` would open `final` (`rest`: its arguments after the mode).
py::object open_whole(py::handle final, py::handle mode, py::handle rest, py::dict kwargs) {
    NewFile file = create_beside(final);
    py::object stream = on_error(
        [&] {
            py::tuple args(py::len(rest) + 2);
            args[0] = file.fd;
            args[1] = mode;
            for (size_t i = 0; i < py::len(rest); ++i) args[i + 2] = rest[py::int_(i)];
            return call(builtin("open"), args, kwargs);
        },
        [&] {
            discard(file);
            py::module_::import("os").attr("close")(file.fd);
        });
    return whole_file_class()(stream, file.path, final);
}

// dbt's `open` for the length of a run whose target folder is `folder` (its real path).
py::object open_of_run(py::object folder) {
    return make_function(kModule, "open", {star_args(), star_kwargs()}, closure([](Args& a, py::handle folder) -> py::object {
        py::tuple args = a[0];
        py::dict kwargs = a[1];
        py::object os = py::module_::import("os"), path = os.attr("path");
        auto as_opened = [&] { return call(builtin("open"), args, kwargs); };
        if (py::len(args) == 0 || !py::isinstance(args[0], py::make_tuple(builtin("str"), builtin("bytes"),
                                                                          os.attr("PathLike"))))
            return as_opened();
        py::object mode = py::len(args) > 1 ? args[1] : kwargs.attr("get")("mode", "r");
        if (!py::isinstance<py::str>(mode)) return as_opened();
        py::object file = path.attr("realpath")(os.attr("fsdecode")(args[0]));
        py::str prefix = py::str(folder) + py::str(os.attr("sep"));
        if (!truthy(file.attr("startswith")(prefix))) return as_opened();
        auto holds = [&](const char* letters) {
            for (const char* c = letters; *c; ++c)
                if (mode.contains(py::str(std::string(1, *c)))) return true;
            return false;
        };
        if (holds("w") && !holds("ax+")) {
            py::dict rest_kwargs(kwargs);
            rest_kwargs.attr("pop")("mode", py::none());
            return open_whole(file, mode, args[py::slice(2, py::len(args), 1)], rest_kwargs);
        }
        if (holds("wax+")) return as_opened();
        if (held_file && held_file->written && held_file->final.equal(file)) {
            // dbt reads back the file it wrote (docs generate --static): the one held beside the former
            file = held_file->written->file.path;
            py::list opened(args);
            opened[0] = file;
            args = py::tuple(opened);
        }
        py::object content = read_whole(file, as_opened, [](py::handle f) { return f.attr("read")(); }, false);
        py::object io = py::module_::import("io");
        return io.attr(py::isinstance<py::bytes>(content) ? "BytesIO" : "StringIO")(content);
    }, folder));
}

}  // namespace

py::object with_file_held(py::handle path, const std::function<py::object()>& body,
                          const std::function<bool(py::handle)>& keep) {
    HeldFile file{py::module_::import("os").attr("path").attr("realpath")(path)};
    HeldFile* outer = std::exchange(held_file, &file);
    bool kept = false;
    return try_finally(
        [&] {
            py::object result = body();
            kept = keep(result);
            return result;
        },
        [&] {
            held_file = outer;
            release(file, kept);
        });
}

py::object with_whole_artifacts(py::handle target_path, const std::function<py::object()>& body) {
    if (!truthy(target_path)) return body();
    py::object folder = py::module_::import("os").attr("path").attr("realpath")(target_path);
    py::object own_open = open_of_run(folder);
    std::vector<py::dict> shadowed;  // the namespaces of the modules given this run's `open`
    for (const char* name : kOpeners) {
        py::module_ module;
        try {
            module = py::module_::import(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            continue;  // another dbt's layout
        }
        py::dict names = module.attr("__dict__");
        if (names.contains("open")) continue;  // a caller's own, which keeps its say
        names["open"] = own_open;
        shadowed.push_back(names);
    }
    return try_finally(body, [&] {
        for (py::dict& names : shadowed) names.attr("pop")("open", py::none());
    });
}

}  // namespace zv::cli
