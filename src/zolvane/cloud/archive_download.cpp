#include "zolvane/cloud/archive_download.hpp"

#include <algorithm>
#include <limits>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/settings.hpp"
#include "support/with_block.hpp"

namespace zv::cloud {
namespace {

constexpr long long kDefaultMaxBytes = 2LL << 30;
// Half an hour carries the largest archive over a slow line; a body that trickles in slower is given up on.
constexpr long kDefaultSeconds = 1800;
// The most that one read hands over, and so what the download holds in memory at a time.
constexpr long long kPieceBytes = 1LL << 20;

double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

// ZOLVANE_ARTIFACTS_MAX_BYTES, else 2 GiB. A limit past what the count can hold is none.
long long max_archive_bytes() {
    py::object setting = py::module_::import("os").attr("environ").attr("get")("ZOLVANE_ARTIFACTS_MAX_BYTES");
    if (setting.is_none()) return kDefaultMaxBytes;
    if (!truthy(setting.attr("strip")().attr("isdecimal")()))
        raise(py::handle(PyExc_ValueError),
              py::str("ZOLVANE_ARTIFACTS_MAX_BYTES must be a whole number of bytes, not {!r}").format(setting));
    py::object limit = builtin("int")(setting);
    py::int_ most(std::numeric_limits<long long>::max());
    return (limit > most ? most : limit).cast<long long>();
}

[[noreturn]] void refuse(py::handle why) {
    raise(py::handle(PyExc_Exception), py::str("Refused to download the artifacts archive: ") + py::str(why));
}

[[noreturn]] void refuse_late(const DownloadBounds& bounds) {
    refuse(py::str("it took more than ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT ({} s)").format(bounds.seconds));
}

// The next piece of the body, as soon as any of it has arrived, so that a body that trickles in is looked at
// after every piece. A piece read after the deadline is refused, and so is a read that broke off or ended then:
// it was stopped at the deadline.
py::object next_piece(py::handle raw, const DownloadBounds& bounds) {
    try {
        py::object piece = raw.attr("read1")(kPieceBytes);
        if (monotonic() >= bounds.deadline) refuse_late(bounds);
        return piece;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception) && monotonic() >= bounds.deadline) refuse_late(bounds);
        throw;
    }
}

// Runs `body` while a timer stands ready to shut the reading side of the response's connection at the deadline:
// a read that waits for a body gone silent then returns at once instead of after the client's own wait.
template <class Body>
void with_reads_stopped_at_deadline(py::handle raw, const DownloadBounds& bounds, Body&& body) {
    py::object stop_reading = py::cpp_function([raw = py::reinterpret_borrow<py::object>(raw)] {
        try {
            raw.attr("shutdown")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // the body ended meanwhile: nothing to stop
        }
    });
    double left = std::max(0.0, bounds.deadline - monotonic());
    py::object timer = py::module_::import("threading").attr("Timer")(left, stop_reading);
    timer.attr("start")();
    try_finally([&] { body(); return py::none(); }, [&] { timer.attr("cancel")(); });
}

}  // namespace

DownloadBounds download_bounds() {
    long long max_bytes = max_archive_bytes();
    long seconds = whole_number_setting("ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT", kDefaultSeconds, 1);
    return {max_bytes, seconds, monotonic() + static_cast<double>(seconds)};
}

void refuse_declared_length(py::handle response, const DownloadBounds& bounds) {
    py::object declared = response.attr("headers").attr("get")("Content-Length");
    if (declared.is_none() || !truthy(declared.attr("strip")().attr("isdecimal")())) return;
    py::object length = builtin("int")(declared);
    if (length > py::int_(bounds.max_bytes))
        refuse(py::str("it declares {} bytes, more than ZOLVANE_ARTIFACTS_MAX_BYTES ({})")
                   .format(length, bounds.max_bytes));
}

void save_body(py::handle response, py::handle archive, const DownloadBounds& bounds) {
    py::object raw = response.attr("raw");
    bool opened = false;
    on_error(
        [&] {
            with_reads_stopped_at_deadline(raw, bounds, [&] {
                with_block(builtin("open")(archive, "wb"), [&](py::object out) {
                    opened = true;
                    long long written = 0;
                    for (py::object piece = next_piece(raw, bounds); py::len(piece) > 0;
                         piece = next_piece(raw, bounds)) {
                        written += static_cast<long long>(py::len(piece));
                        if (written > bounds.max_bytes)
                            refuse(py::str("it holds more than ZOLVANE_ARTIFACTS_MAX_BYTES ({}) bytes")
                                       .format(bounds.max_bytes));
                        out.attr("write")(piece);
                    }
                    return py::none();
                });
            });
            return py::none();
        },
        [&] {
            // Part of a body is no archive.
            if (opened) py::module_::import("os").attr("remove")(archive);
        });
}

}  // namespace zv::cloud
