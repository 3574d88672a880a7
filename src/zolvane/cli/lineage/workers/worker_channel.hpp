// This process's end of the connection to one worker process: a non-blocking socket that carries the frames of
// `multiprocessing.connection.Connection` (a 4-byte big-endian length, then the bytes), so the worker reads and
// writes through a plain Connection while this side never waits on a worker that stopped reading or writing,
// and never takes a length it reads for more than a bounded message.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <string>

namespace zv::lineage {
namespace py = pybind11;

class WorkerChannel {
public:
    // The largest message taken from a worker. Bytes written to the connection by mistake read as a length of
    // 512 MiB or more when the first of them is a printable character.
    static constexpr size_t kMaxMessage = size_t{256} << 20;

    explicit WorkerChannel(py::object socket);

    int fileno() const { return fd_; }
    void close();

    // Queues a message; `write` sends it as the worker takes it.
    void queue(py::bytes payload);
    bool writing() const { return !out_.empty(); }
    size_t unsent() const;  // bytes queued and not sent yet
    // Sends what the socket takes now; false when the worker's end is gone.
    bool write();

    // Takes what has arrived; false at the end of the stream (the worker's end is gone).
    bool read();

    struct Next {
        enum Kind { none, message, oversized } kind = none;
        py::bytes payload;
    };
    // The next complete message received, nothing yet, or a length over the bound (the stream is then unusable).
    Next next();

private:
    py::object socket_;
    int fd_;
    std::deque<py::bytes> out_;  // frame headers and payloads, in order
    size_t out_at_ = 0;          // bytes of out_.front() sent
    std::string in_;             // received, from in_at_ on not yet taken
    size_t in_at_ = 0;
};

}  // namespace zv::lineage
