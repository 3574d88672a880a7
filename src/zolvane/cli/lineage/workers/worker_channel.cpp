/*
 * Frames outgoing payloads with a length header and sends them over a non-blocking socket in as
 * many pieces as the socket takes. It also splits the incoming stream back into whole messages:
 * `read` fills a buffer, and `next` takes complete frames from it one at a time.
 */
#include "zolvane/cli/lineage/workers/worker_channel.hpp"

#include <Python.h>

#include <cstdint>

namespace zv::lineage {
namespace {

constexpr size_t kReadSize = size_t{1} << 20;

void put_big_endian(std::string& to, uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) to.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Connection's header: the length in 4 bytes, or -1 and the length in 8 bytes above 2 GiB - 1.
py::bytes header(size_t size) {
    std::string text;
    // Example: a 3 GiB payload gets ff ff ff ff and then an 8-byte length, 12 bytes in all; a
    // 10-byte payload gets 00 00 00 0a.
    if (size > 0x7fffffff) {
        put_big_endian(text, 0xffffffff, 4);
        put_big_endian(text, size, 8);
    } else {
        put_big_endian(text, size, 4);
    }
    return py::bytes(text);
}

// OSError raised by the socket: the worker's end is gone (no longer connected, reset), or, for a
// BlockingIOError, nothing can move now.
bool blocked(py::error_already_set& e) {
    // Anything but an OSError passes on; any other OSError means the end is gone, so callers
    // return false.
    if (!e.matches(PyExc_OSError)) throw;
    return e.matches(PyExc_BlockingIOError);
}

}  // namespace

WorkerChannel::WorkerChannel(py::object socket) : socket_(std::move(socket)) {
    // Without blocking, `send` and `recv` return at once or raise BlockingIOError, which `blocked`
    // turns into true.
    socket_.attr("setblocking")(false);
    fd_ = socket_.attr("fileno")().cast<int>();
}

void WorkerChannel::close() {
    try {
        socket_.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void WorkerChannel::queue(py::bytes payload) {
    out_.push_back(header(static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()))));
    out_.push_back(std::move(payload));
}

bool WorkerChannel::write() {
    while (!out_.empty()) {
        const py::bytes& front = out_.front();
        size_t size = static_cast<size_t>(PyBytes_GET_SIZE(front.ptr()));
        py::memoryview rest = py::memoryview::from_memory(PyBytes_AS_STRING(front.ptr()) + out_at_,
                                                          static_cast<py::ssize_t>(size - out_at_));
        size_t sent = 0;
        try {
            sent = socket_.attr("send")(rest).cast<size_t>();
        } catch (py::error_already_set& e) {
            return blocked(e);
        }
        out_at_ += sent;
        // After a partial send the part stays at the front, and `out_at_` marks where the next
        // send resumes.
        if (out_at_ < size) return true;  // the socket is full
        out_.pop_front();
        out_at_ = 0;
    }
    return true;
}

size_t WorkerChannel::unsent() const {
    size_t bytes = 0;
    for (const py::bytes& part : out_) bytes += static_cast<size_t>(PyBytes_GET_SIZE(part.ptr()));
    // Only the front part can be partly sent, so subtracting `out_at_` from the total leaves
    // exactly what is still queued.
    return bytes - out_at_;
}

bool WorkerChannel::read() {
    py::bytes chunk;
    try {
        chunk = socket_.attr("recv")(kReadSize);
    } catch (py::error_already_set& e) {
        return blocked(e);
    }
    // An empty result from `recv` means the peer closed its end.
    if (PyBytes_GET_SIZE(chunk.ptr()) == 0) return false;
    in_.append(PyBytes_AS_STRING(chunk.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(chunk.ptr())));
    return true;
}

WorkerChannel::Next WorkerChannel::next() {
    size_t available = in_.size() - in_at_;
    if (available < 4) return {};
    const auto* at = reinterpret_cast<const unsigned char*>(in_.data() + in_at_);
    uint32_t size = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
    // A negative length (-1 announces one above 2 GiB) is over the bound too.
    if (size > kMaxMessage) return {Next::oversized, py::bytes()};
    // A frame whose payload has not fully arrived stays in the buffer, and `in_at_` waits until
    // all of it is in.
    if (available - 4 < size) return {};
    py::bytes payload(in_.data() + in_at_ + 4, size);
    in_at_ += 4 + size;
    if (in_at_ == in_.size()) {
        in_.clear();
        in_at_ = 0;
    } else if (in_at_ > kReadSize) {
        in_.erase(0, in_at_);
        in_at_ = 0;
    }
    return {Next::message, std::move(payload)};
}

}  // namespace zv::lineage
