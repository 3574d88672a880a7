// Downloading an artifacts archive: the request bounded in time as a whole, the body streamed to its file as it
// arrives and bounded in size, so that no download is ever held whole in memory.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cloud {
namespace py = pybind11;

// What one download may take. The limit on bytes bounds the archive as downloaded and, when it is unpacked, the
// bytes it unpacks to.
struct DownloadBounds {
    long long max_bytes;  // ZOLVANE_ARTIFACTS_MAX_BYTES, else 2 GiB; a limit past what the count holds is none
    long seconds;         // ZOLVANE_ARTIFACTS_DOWNLOAD_TIMEOUT, else 1800
    double deadline;      // when the download must have ended, on the clock of `time.monotonic`
};

// The bounds of a download that starts now.
DownloadBounds download_bounds();

// Runs `body`, the request of a download and the reading of its answer, within the download's deadline: whatever
// the answer's status, connecting, its headers and its body end then, and an error once the deadline has passed
// is the refusal that says so.
py::object within_deadline(const DownloadBounds& bounds, const std::function<py::object()>& body);

// Refuses the response whose declared length is more than the limit, before any of its body is read.
void refuse_declared_length(py::handle response, const DownloadBounds& bounds);

// The body of an error answer as the text its message quotes: no more than a few kilobytes are read, and a longer
// body is quoted in part. `secret` is hidden in it, also where the cut leaves only its start.
py::object quoted_error_body(py::handle response, py::handle secret);

// Writes the body of the streamed `response`, decoded as its Content-Encoding says, to the file `archive` as it
// arrives. It is refused as soon as more than the limit has been decoded or the deadline has passed. The body goes
// to a file beside `archive` first, which takes its place once the body is whole: one that is refused or breaks
// off leaves `archive` as it was.
void save_body(py::handle response, py::handle archive, const DownloadBounds& bounds);

}  // namespace zv::cloud
