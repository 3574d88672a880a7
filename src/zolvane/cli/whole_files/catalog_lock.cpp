#include "zolvane/cli/whole_files/catalog_lock.hpp"

#include "support/pyfunc.hpp"
#include "zolvane/cli/whole_files/file_lock.hpp"

namespace zv::cli {

py::object with_catalog_written(py::handle proj, const std::function<py::object()>& body) {
    py::object os = py::module_::import("os");
    py::object path = os.attr("path");
    py::object folder = path.attr("realpath")(path.attr("dirname")(proj.attr("catalog_path")));
    py::object lock_file = path.attr("join")(folder, ".zolvane.lock");
    py::object catalog = path.attr("join")(folder, path.attr("basename")(proj.attr("catalog_path")));
    auto open = [&]() -> py::object {
        try {
            // Made again should a `dbt clean` have removed the folder while this one waited.
            os.attr("makedirs")(folder, py::arg("exist_ok") = true);
            return open_for_locking(lock_file, os.attr("O_CREAT"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return py::none();
        }
    };
    return with_lock_of(lock_file, open, py::str("writes the catalog {}").format(catalog), body);
}

}  // namespace zv::cli
