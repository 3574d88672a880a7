#include "zolvane/cli/dbt/macro_files.hpp"

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv::dbt {
namespace {

const char* const kSuffix = ".zolvane.sql";

// Whether the lock of the open file `fd` was free, and is now this process's.
bool took_lock(py::handle fcntl, py::handle fd) {
    try {
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_BlockingIOError)) throw;
        return false;
    }
}

bool is_generated_macro_name(py::handle name) {
    py::str text = py::reinterpret_borrow<py::str>(name);
    if (!truthy(text.attr("endswith")(kSuffix))) return false;
    py::object stem = text[py::slice(0, -static_cast<py::ssize_t>(std::char_traits<char>::length(kSuffix)), 1)];
    py::tuple parts = stem.attr("rpartition")("_");
    py::object clock = parts[2];
    return truthy(parts[1]) && truthy(parts[0]) && truthy(clock.attr("isascii")()) && truthy(clock.attr("isdigit")());
}

}  // namespace

void remove_if_present(py::handle path) {
    try {
        py::module_::import("os").attr("remove")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
}

py::object with_macro_file(py::handle path, py::handle text, const std::function<py::object()>& body) {
    py::object os = py::module_::import("os"), fcntl = py::module_::import("fcntl");
    py::object fd = os.attr("open")(path, os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL"), 0666);
    return try_finally(
        [&] {
            // Locked before it holds anything: a sweep that finds it empty leaves it to the run now writing it.
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
            // dbt reads macro files as UTF-8.
            with_block(builtin("open")(fd, "w", py::arg("encoding") = "utf-8", py::arg("closefd") = false),
                       [&](py::object f) { return f.attr("write")(text); });
            return body();
        },
        [&] {
            // Removed before its lock is let go: a free lock always means an ended run.
            try_finally([&] { remove_if_present(path); return py::none(); },
                        [&] { os.attr("close")(fd); });
        });
}

void remove_macro_files_of_ended_runs(py::handle folder) {
    py::object os = py::module_::import("os"), fcntl = py::module_::import("fcntl");
    py::list names;
    try {
        names = py::list(os.attr("listdir")(folder));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;  // no folder, no files
    }
    for (py::handle name : names) {
        if (!is_generated_macro_name(name)) continue;
        py::object path = os.attr("path").attr("join")(folder, name);
        py::object fd;
        try {
            fd = os.attr("open")(path, os.attr("O_RDONLY"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;  // removed meanwhile, or not ours to read
        }
        try_finally(
            [&] {
                if (!took_lock(fcntl, fd)) return py::none();  // its run goes on
                py::object stat = os.attr("fstat")(fd);
                // Empty: made by a run that has not locked it yet. No link: its run removed it meanwhile.
                if (truthy(stat.attr("st_size")) && truthy(stat.attr("st_nlink"))) remove_if_present(path);
                return py::none();
            },
            [&] { os.attr("close")(fd); });
    }
}

}  // namespace zv::dbt
