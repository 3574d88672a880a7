#include "zolvane/cli/whole_files/folder_lock.hpp"

#include "support/pyfunc.hpp"
#include "zolvane/cli/dbt/arguments/target_writers.hpp"
#include "zolvane/cli/whole_files/file_lock.hpp"

namespace zv::cli {
namespace {

// `folder`, made when missing; false when it cannot be.
bool made(py::handle folder) {
    try {
        py::module_::import("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

}  // namespace

py::object with_folder_lock(py::handle folder, py::handle doing, const std::function<py::object()>& body) {
    py::object os = py::module_::import("os");
    py::object real = os.attr("path").attr("realpath")(folder);
    return with_lock_of(
        real, [&] { return os.attr("open")(real, os.attr("O_RDONLY")); }, doing, body);
}

py::object with_catalog_lock(py::handle proj, const std::function<py::object()>& body) {
    py::object path = py::module_::import("os").attr("path");
    py::object folder = path.attr("dirname")(path.attr("abspath")(proj.attr("catalog_path")));
    if (!made(folder)) return body();  // no folder to write a catalog into: dbt reports why
    return with_folder_lock(folder, py::str("is reading or rewriting the catalog in {}").format(folder), body);
}

py::object with_target_folder_lock(py::handle target_path, py::handle argv, const std::function<py::object()>& body) {
    if (!truthy(target_path) || !dbt::writes_target_folder(argv)) return body();
    py::object os = py::module_::import("os");
    py::object folder = os.attr("path").attr("realpath")(target_path);
    py::object lock_file = os.attr("path").attr("join")(folder, ".zolvane.lock");
    py::str doing = py::str("runs dbt writing into the target folder {}").format(folder);
    // Made again should a `dbt clean` have removed the folder while this one waited.
    auto open = [&] {
        made(folder);
        return open_for_locking(lock_file, os.attr("O_CREAT"));
    };
    bool lockable = false;
    try {
        os.attr("close")(open());
        lockable = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (!lockable) return body();  // a folder dbt cannot write either: it says why
    return with_lock_of(lock_file, open, doing, body);
}

}  // namespace zv::cli
