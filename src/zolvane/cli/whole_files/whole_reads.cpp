#include "zolvane/cli/whole_files/whole_reads.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "support/open_writes.hpp"
#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/whole_files/waits.hpp"

namespace zv::cli {
namespace {

// How long a reader waits before it looks again whether the write is over.
constexpr double kLookAgainSeconds = 0.02;
// How long a writer may leave the file unchanged before its write is taken as over for now.
constexpr auto kStalledAfter = std::chrono::seconds(3);

// What tells one content of a file from the next: a write in place changes the size or the times (None: no file).
py::object version_of(py::handle stat) {
    return py::make_tuple(stat.attr("st_ino"), stat.attr("st_size"), stat.attr("st_mtime_ns"), stat.attr("st_ctime_ns"));
}
py::object version_at(py::handle path) {
    try {
        return version_of(py::module_::import("os").attr("stat")(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return py::none();
    }
}

// One read of the file: what `read` made of it or its refusal, and whether the file changed meanwhile.
struct Attempt {
    py::object result;
    std::optional<py::error_already_set> refused;
    bool changed = false;
};
Attempt read_once(const std::function<py::object()>& open, const std::function<py::object(py::handle)>& read) {
    Attempt attempt;
    py::object os = py::module_::import("os");
    with_block(open(), [&](py::object file) {
        py::object before = version_of(os.attr("fstat")(file.attr("fileno")()));
        try {
            attempt.result = read(file);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            attempt.refused = std::move(e);
        }
        attempt.changed = !before.equal(version_of(os.attr("fstat")(file.attr("fileno")())));
        return py::none();
    });
    return attempt;
}

// Waits while a process writes the file `real` in place; the writer when the wait ended because it left the file
// unchanged for `kStalledAfter`, else 0.
pid_t wait_for_writer(py::handle path, const std::string& real) {
    using Clock = std::chrono::steady_clock;
    pid_t writer = 0;
    bool stalled = false;
    py::object seen = version_at(path);
    Clock::time_point changed_at = Clock::now();
    wait_for_process(
        [&] {
            writer = process_writing(real);
            if (!writer) return true;
            py::object now = version_at(path);
            if (!now.equal(seen)) {
                seen = now;
                changed_at = Clock::now();
            }
            stalled = Clock::now() - changed_at >= kStalledAfter;
            return stalled;
        },
        [&] { return waiting_notice(writer, py::str("is writing {}").format(path)); }, kLookAgainSeconds);
    return stalled ? writer : 0;
}

[[noreturn]] void refuse_stalled(py::handle path, pid_t writer, py::error_already_set& refusal) {
    py::str why = py::str("{} cannot be read whole: {}, which holds it open for writing, has not changed it for {} "
                          "seconds, and what it holds now cannot be read ({})")
                      .format(path, process_named(writer), kStalledAfter.count(), py::str(refusal.value()));
    py::object error = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(why);
    PyException_SetCause(error.ptr(), refusal.value().inc_ref().ptr());
    raise(PyExc_TimeoutError, error);
}

}  // namespace

py::object read_whole(py::handle path, const std::function<py::object()>& open,
                      const std::function<py::object(py::handle)>& read, bool checks) {
    py::object os = py::module_::import("os");
    std::string real = py::bytes(os.attr("fsencode")(os.attr("path").attr("realpath")(path)));
    for (;;) {
        Attempt attempt = read_once(open, read);
        if (!attempt.changed && !attempt.refused && checks) return attempt.result;
        if (!attempt.changed && !process_writing(real)) {
            if (attempt.refused) throw std::move(*attempt.refused);
            return attempt.result;
        }
        pid_t stalled = wait_for_writer(path, real);
        if (!stalled) continue;
        attempt = read_once(open, read);
        if (!attempt.refused) return attempt.result;
        refuse_stalled(path, stalled, *attempt.refused);
    }
}

}  // namespace zv::cli
