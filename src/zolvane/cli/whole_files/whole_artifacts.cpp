/*
 * Runs dbt with the files of its target folder written and read whole, through the embedded
 * dbt_whole_writes text. with_whole_artifacts resolves the folder's real path, builds a DbtWrites
 * from it, a whole-file reader and the database lock taker, runs `body` inside it and then settles
 * it with `succeeded`'s verdict. dbt_child_command hands the same folder to the text's dbt_command
 * for a child.
 */
#include "zolvane/cli/whole_files/whole_artifacts.hpp"

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/whole_files/database_lock.hpp"
#include "zolvane/cli/whole_files/dbt_whole_writes.hpp"
#include "zolvane/cli/whole_files/whole_reads.hpp"
#include "zolvane/cli/whole_files/whole_writes.hpp"

namespace zv::cli {
namespace {

// How dbt in this process reads a file of its target folder: whole, once a write in place is over.
py::object read_whole_file() {
    // Built on first call and kept for the process: the object is never freed.
    static py::object* read = new py::object(make_function(
        "zolvane.cli.project", "read_whole", {arg("path"), arg("opened")}, [](Args& a) -> py::object {
            // The second argument is dbt's own opener, called only when read_whole opens the file;
            // the file's read() gives the content.
            return read_whole(a[0], [&] { return a[1](); }, [](py::handle f) { return f.attr("read")(); }, false);
        }));
    return *read;
}

py::object real_folder(py::handle target_path) {
    py::object folder = py::module_::import("os").attr("path").attr("realpath")(target_path);
    remove_abandoned_once(folder);
    return folder;
}

}  // namespace

py::object with_whole_artifacts(py::handle target_path, const std::function<py::object()>& body,
                                const std::function<bool(py::handle)>& succeeded) {
    // No target folder: body runs bare, with no whole writes and no database locks.
    if (!truthy(target_path)) return body();
    py::object writes = whole_writes_text()["DbtWrites"](real_folder(target_path), read_whole_file(),
                                                         database_lock_taker());
    return with_block(writes, [&](py::object) {
        // Stays false when body throws, so settle(false) keeps the catalog back.
        bool done = false;
        return try_finally(
            [&] {
                py::object result = body();
                done = succeeded(result);
                return result;
            },
            [&] { writes.attr("settle")(done); });
    });
}

py::object dbt_child_command(py::handle argv, py::handle target_path, py::handle channel) {
    // None tells the caller to run dbt as plain dbt.
    if (!truthy(target_path)) return py::none();
    return whole_writes_text()["dbt_command"](argv, real_folder(target_path), kDbtWholeWrites, channel);
}

}  // namespace zv::cli
