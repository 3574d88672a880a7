// Downloading an artifacts archive: the body streamed to its file as it arrives, bounded in size and in time, so
// that no download is ever held whole in memory.
#pragma once

#include <pybind11/pybind11.h>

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

// Refuses the response whose declared length is more than the limit, before any of its body is read.
void refuse_declared_length(py::handle response, const DownloadBounds& bounds);

// Writes the body of the streamed `response` to the file `archive` as it arrives. It is refused as soon as more
// than the limit has come or the deadline has passed; a body that is refused or breaks off leaves no file.
void save_body(py::handle response, py::handle archive, const DownloadBounds& bounds);

}  // namespace zv::cloud
