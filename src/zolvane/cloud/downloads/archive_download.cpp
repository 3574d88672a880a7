#include "zolvane/cloud/downloads/archive_download.hpp"

#include <limits>

#include "support/builtins.hpp"
#include "support/pyfunc.hpp"
#include "support/secrets.hpp"
#include "support/settings.hpp"
#include "support/with_block.hpp"
#include "zolvane/cloud/downloads/request_deadline.hpp"

namespace zv::cloud {
namespace {

constexpr long long kDefaultMaxBytes = 2LL << 30;
// Half an hour carries the largest archive over a slow line; a body that trickles in slower is given up on.
constexpr long kDefaultSeconds = 1800;
// The most that one read hands over, decoded, and so what the download holds in memory at a time.
constexpr long long kPieceBytes = 1LL << 20;
// What an error answer's message quotes at most: enough for any service's explanation, not a whole page.
constexpr long long kQuotedErrorBytes = 4096;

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

// The next piece of the body, decoded, as soon as any of it has arrived, so that a body that trickles in is looked
// at after every piece. A piece read after the deadline is refused: the read may have ended only because the
// deadline shut the connection.
py::object next_piece(py::handle raw, const DownloadBounds& bounds) {
    py::object piece = raw.attr("read1")(kPieceBytes, py::arg("decode_content") = true);
    if (monotonic() >= bounds.deadline) refuse_late(bounds);
    return piece;
}

// A file beside `archive` that no other download names: the body goes there until it is whole.
py::object part_file_for(py::handle archive) {
    py::object path = py::module_::import("os").attr("path");
    py::object name = py::str(".{}.{}.part")
                          .format(path.attr("basename")(archive), py::module_::import("secrets").attr("token_hex")(8));
    return path.attr("join")(path.attr("dirname")(archive), name);
}

// The text of the bytes `head` of an answer, in the encoding the answer names (UTF-8 when it names none it knows).
py::object answer_text(py::handle response, py::handle head) {
    py::object encoding = response.attr("encoding");
    if (!encoding.is_none()) {
        try {
            return head.attr("decode")(encoding, "replace");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_LookupError)) throw;
        }
    }
    return head.attr("decode")("utf-8", "replace");
}

}  // namespace

DownloadBounds download_bounds() {
    long long max_bytes = max_archive_bytes();
    long seconds = whole_number_setting("ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT", kDefaultSeconds, 1);
    return {max_bytes, seconds, monotonic() + static_cast<double>(seconds)};
}

py::object within_deadline(const DownloadBounds& bounds, const std::function<py::object()>& body) {
    try {
        return with_request_deadline(bounds.deadline, body);
    } catch (py::error_already_set& e) {
        // The deadline shut the connection: whatever broke then, it broke because the download took too long.
        if (e.matches(PyExc_Exception) && monotonic() >= bounds.deadline) refuse_late(bounds);
        throw;
    }
}

void refuse_declared_length(py::handle response, const DownloadBounds& bounds) {
    py::object declared = response.attr("headers").attr("get")("Content-Length");
    if (declared.is_none() || !truthy(declared.attr("strip")().attr("isdecimal")())) return;
    py::object length = builtin("int")(declared);
    if (length > py::int_(bounds.max_bytes))
        refuse(py::str("it declares {} bytes, more than ZOLVANE_ARTIFACTS_MAX_BYTES ({})")
                   .format(length, bounds.max_bytes));
}

py::object quoted_error_body(py::handle response, py::handle secret) {
    py::object head = response.attr("raw").attr("read")(kQuotedErrorBytes + 1, py::arg("decode_content") = true);
    if (py::len(head) <= static_cast<size_t>(kQuotedErrorBytes)) return redact(answer_text(response, head), secret);
    py::object quoted = answer_text(response, head[py::slice(0, kQuotedErrorBytes, 1)]);
    return redact_cut(quoted, secret) + py::str(" [the first {} bytes of a longer answer]").format(kQuotedErrorBytes);
}

void save_body(py::handle response, py::handle archive, const DownloadBounds& bounds) {
    py::object os = py::module_::import("os");
    py::object raw = response.attr("raw");
    py::object part = part_file_for(archive);
    bool opened = false;
    on_error(
        [&] {
            with_block(builtin("open")(part, "xb"), [&](py::object out) {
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
            os.attr("replace")(part, archive);
            return py::none();
        },
        [&] {
            // Part of a body is no archive, and the one downloaded before stays.
            if (opened) os.attr("remove")(part);
        });
}

}  // namespace zv::cloud
