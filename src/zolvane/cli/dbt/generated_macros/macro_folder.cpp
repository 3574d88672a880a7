#include "zolvane/cli/dbt/generated_macros/macro_folder.hpp"

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

#include <sys/stat.h>

namespace zv::dbt {
namespace {

// Each new attempt needs another run to have removed the folder in the moment between making it and creating the
// file: a bound that only a flood of runs ending at once could reach.
constexpr int kCreateAttempts = 100;

// The mode of a folder made for generated macros (its missing parents are made as usual): everyone's rights,
// less the umask, and the sticky bit, which marks it as made for them.
constexpr int kMadeForMacros = 01777;
constexpr int kStickyBit = 01000;

// `folder` and its parents that do not exist, innermost first.
std::vector<py::object> missing_folders(py::handle folder) {
    py::object path = py::module_::import("os").attr("path");
    std::vector<py::object> missing;
    for (py::object f = path.attr("abspath")(folder); !truthy(path.attr("lexists")(f));) {
        missing.push_back(f);
        py::object parent = path.attr("dirname")(f);
        if (parent.equal(f)) break;
        f = parent;
    }
    return missing;
}

std::vector<py::object> make_folder(py::handle folder) {
    std::vector<py::object> made = missing_folders(folder);
    py::module_::import("os").attr("makedirs")(folder, kMadeForMacros, py::arg("exist_ok") = true);
    return made;
}

}  // namespace

py::object with_macro_folder(py::handle folder, const std::function<py::object()>& body) {
    std::vector<py::object> made = make_folder(folder);
    return try_finally(body, [&] {
        remove_made_folders(made);
        remove_empty_macro_folder(folder);
    });
}

py::object in_macro_folder(py::handle folder, std::vector<py::object>& made,
                           const std::function<py::object()>& create) {
    for (int attempt = 1;; ++attempt) {
        made = make_folder(folder);
        try {
            return create();
        } catch (py::error_already_set& e) {
            // The folder went meanwhile: removed, empty, by a run that had made it.
            if (!e.matches(PyExc_FileNotFoundError) || attempt == kCreateAttempts) throw;
        }
    }
}

void remove_made_folders(const std::vector<py::object>& made) {
    py::object os = py::module_::import("os");
    for (auto& f : made) {
        try {
            os.attr("rmdir")(f);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError)) continue;  // removed, empty, by a run that ended meanwhile
            if (!e.matches(PyExc_OSError)) throw;
            break;  // holds files of its own by now: kept, with its parents
        }
    }
}

void remove_empty_macro_folder(py::handle folder) {
    py::object os = py::module_::import("os");
    try {
        long mode = os.attr("lstat")(folder).attr("st_mode").cast<long>();
        if (S_ISDIR(mode) && (mode & kStickyBit)) os.attr("rmdir")(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // not there, or holds something
    }
}

}  // namespace zv::dbt
