/*
 * Runs a dbt "docs generate" so that a failed run does not lose the former catalog. builds_catalog
 * recognises the command from its words. building_catalog holds the catalog lock and first
 * restores any copy set aside by an interrupted earlier run. It then either hands an in-process
 * run to with_file_held, or for a child process copies the former catalog aside and puts it back
 * unless the run succeeded. Success is read from item 2 of the run's result.
 */
#include "zolvane/cli/project/catalog_builds.hpp"

#include <string>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/whole_files/folder_lock.hpp"
#include "zolvane/cli/whole_files/whole_artifacts.hpp"
#include "zolvane/cli/whole_files/whole_writes.hpp"

namespace zv::cli {
namespace {

py::object os() { return py::module_::import("os"); }

bool exists(py::handle path) { return truthy(os().attr("path").attr("exists")(path)); }

// A copy of the catalog beside it, ".catalog.json.<clock>.kept", complete before it has its name.
py::object set_aside(py::handle catalog) {
    py::object path = os().attr("path");
    // Stamps of equal length sort in time order, which restore_set_aside_catalog relies on.
    py::object stamp = py::str(py::module_::import("time").attr("time_ns")());
    py::object kept = path.attr("join")(path.attr("dirname")(catalog),
                                        py::str(".{}.{}.kept").format(path.attr("basename")(catalog), stamp));
    replace_file(kept, "wb", [&](py::object copy) {
        with_block(builtin("open")(catalog, "rb"), [&](py::object former) {
            return py::module_::import("shutil").attr("copyfileobj")(former, copy);
        });
    });
    return kept;
}

// The run's result is indexable, and a truthy third item counts as success.
bool succeeded(py::handle ran) { return truthy(ran[py::int_(2)]); }

// The child road: the former catalog set aside while dbt rewrites it in place, put back unless the run succeeded.
py::object keeping_former_catalog(py::handle catalog, const std::function<py::object()>& run) {
    // With no former catalog there is nothing to copy, and kept stays None.
    py::object kept = exists(catalog) ? set_aside(catalog) : py::none();
    bool done = false;
    return try_finally(
        [&] {
            py::object ran = run();
            done = succeeded(ran);
            return ran;
        },
        [&] {
            // A failed run with no former catalog leaves nothing to restore, so any partial
            // catalog it wrote is removed.
            if (kept.is_none()) {
                if (!done) remove_if_present(catalog);
            } else if (done) {
                remove_if_present(kept);
            } else {
                // Failure with a former catalog: the copy replaces whatever dbt left behind.
                os().attr("replace")(kept, catalog);
            }
        });
}

}  // namespace

bool builds_catalog(py::handle words) {
    py::list commands;
    for (py::handle word : words) {
        // Options are skipped, so ["--quiet", "docs", "generate"] yields "docs", "generate" and
        // returns true, while ["run", "docs"] returns false.
        if (truthy(word.attr("startswith")("-"))) continue;
        commands.append(word);
        if (commands.size() == 2) break;
    }
    return commands.size() == 2 && py::object(commands[0]).equal(py::str("docs")) &&
           py::object(commands[1]).equal(py::str("generate"));
}

py::object building_catalog(py::handle proj, bool in_process, const std::function<py::object()>& run) {
    return with_catalog_lock(proj, [&] {
        py::object catalog = proj.attr("catalog_path");
        // Done before the run, so a copy left by a killed earlier run is put back before dbt
        // overwrites the catalog.
        restore_set_aside_catalog(catalog);
        if (in_process) return with_file_held(catalog, run, succeeded);
        return keeping_former_catalog(catalog, run);
    });
}

void restore_set_aside_catalog(py::handle catalog_path) {
    py::object path = os().attr("path");
    py::object folder = path.attr("dirname")(catalog_path);
    py::str prefix = py::str(".") + py::str(path.attr("basename")(catalog_path)) + py::str(".");
    py::list names;
    try {
        names = os().attr("listdir")(folder);
    } catch (py::error_already_set& e) {
        // A missing folder means nothing was set aside.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return;
    }
    names.attr("sort")();  // the catalog set aside last is put back last
    // Each matching copy is moved onto the catalog in turn, so the last in sorted order is the one
    // that remains.
    for (py::handle name : names)
        if (truthy(name.attr("startswith")(prefix)) && truthy(name.attr("endswith")(".kept")))
            os().attr("replace")(path.attr("join")(folder, name), catalog_path);
    remove_abandoned_once(folder);  // the new catalog of a run in this process killed outright
}

}  // namespace zv::cli
