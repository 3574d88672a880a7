#include "zolvane/cli/whole_reads.hpp"

#include <optional>
#include <string>

#include "support/open_writes.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv::cli {
namespace {

// How long a reader waits before it looks again whether the write is over.
constexpr double kLookAgainSeconds = 0.02;

// What tells one content of a file from the next: a write in place changes the size or the times.
py::tuple version_of(py::handle stat) {
    return py::make_tuple(stat.attr("st_size"), stat.attr("st_mtime_ns"), stat.attr("st_ctime_ns"));
}

}  // namespace

py::object read_whole(py::handle path, const std::function<py::object()>& open,
                      const std::function<py::object(py::handle)>& read, bool checks) {
    py::object os = py::module_::import("os");
    std::string real = py::bytes(os.attr("fsencode")(os.attr("path").attr("realpath")(path)));
    for (;;) {
        py::object result;
        std::optional<py::error_already_set> refused;
        bool changed = false;
        with_block(open(), [&](py::object file) {
            py::object before = version_of(os.attr("fstat")(file.attr("fileno")()));
            try {
                result = read(file);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                refused = std::move(e);
            }
            changed = !before.equal(version_of(os.attr("fstat")(file.attr("fileno")())));
            return py::none();
        });
        if (!changed && !refused && (checks || !written_by_any_process(real))) return result;
        if (!changed && !written_by_any_process(real)) {
            if (refused) throw std::move(*refused);
            return result;
        }
        while (written_by_any_process(real)) py::module_::import("time").attr("sleep")(kLookAgainSeconds);
    }
}

}  // namespace zv::cli
