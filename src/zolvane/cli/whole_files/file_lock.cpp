#include "zolvane/cli/whole_files/file_lock.hpp"

#include <errno.h>

#include <map>
#include <string>

#include "support/processes.hpp"
#include "support/pyfunc.hpp"
#include "support/text.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/whole_files/waits.hpp"

namespace zv::cli {
namespace {

// How long a waiter waits before it tries the lock again.
constexpr double kTryAgainSeconds = 0.05;

// How many times this thread holds each lock, by the real path of its file.
thread_local std::map<std::string, int> held;

py::object holding(const std::string& key, const std::function<py::object()>& body) {
    ++held[key];
    return try_finally(body, [&] {
        if (--held[key] == 0) held.erase(key);
    });
}

bool errno_is(py::error_already_set& e, std::initializer_list<int> numbers) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object number = py::getattr(e.value(), "errno", py::none());
    for (int n : numbers)
        if (number.equal(py::int_(n))) return true;
    return false;
}

// Takes the lock of the open file `fd`, exclusive or `shared`, waiting while another process holds it so that it
// cannot be had; false (no lock taken) when the holder is a process this one runs under, the file system gives no
// lock on it, or `give_up()` says so.
bool lock_or_wait(py::handle fd, bool shared, py::handle doing, const std::function<bool()>& give_up) {
    py::object fcntl = py::module_::import("fcntl"), os = py::module_::import("os");
    py::object mode = fcntl.attr(shared ? "LOCK_SH" : "LOCK_EX") | fcntl.attr("LOCK_NB");
    bool locked = false;
    pid_t holder = 0;
    wait_for_process(
        [&] {
            try {
                fcntl.attr("flock")(fd, mode);
                locked = true;
                return true;
            } catch (py::error_already_set& e) {
                // No lock to be had here: none on this file system, or (POSIX locks) none on a file this user
                // may only read.
                if (errno_is(e, {ENOLCK, EOPNOTSUPP, EBADF})) return true;
                // flock's answer, and that of POSIX locks (EACCES), where flock is emulated by them
                if (!errno_is(e, {EWOULDBLOCK, EAGAIN, EACCES})) throw;
            }
            if (give_up()) return true;
            py::object stat = os.attr("fstat")(fd);
            holder = 0;
            for (pid_t pid : lock_holders(stat.attr("st_dev").cast<dev_t>(), stat.attr("st_ino").cast<ino_t>())) {
                if (descends_from(pid)) return true;
                holder = holder ? holder : pid;
            }
            return false;
        },
        [&] { return waiting_notice(holder, doing); }, kTryAgainSeconds);
    return locked;
}

// Whether the open object `fd` is still the one at `path`.
bool still_at(py::handle fd, py::handle path) {
    py::object os = py::module_::import("os");
    py::object now;
    try {
        now = os.attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        return false;
    }
    py::object held_stat = os.attr("fstat")(fd);
    return held_stat.attr("st_ino").equal(now.attr("st_ino")) && held_stat.attr("st_dev").equal(now.attr("st_dev"));
}

// Opens the file at `path` (`open()`) and takes its lock (see `lock_or_wait`): the descriptor, open whether or not
// the lock was taken (`locked` says), or None when `open()` gives none. A file replaced or removed while this one
// waited took its lock with it: the lock is then taken on what `open()` opens now.
py::object open_and_lock(py::handle path, const std::function<py::object()>& open, bool shared, py::handle doing,
                         const std::function<bool()>& give_up, bool& locked) {
    py::object os = py::module_::import("os");
    for (;;) {
        py::object fd = open();
        if (fd.is_none()) return fd;
        bool current = on_error(
            [&] {
                locked = lock_or_wait(fd, shared, doing, give_up);
                return !locked || still_at(fd, path);
            },
            [&] { os.attr("close")(fd); });
        if (current) return fd;
        os.attr("close")(fd);
    }
}

}  // namespace

py::object take_lock_of(py::handle path, const std::function<py::object()>& open, bool shared, py::handle doing,
                        const std::function<bool()>& give_up) {
    bool locked = false;
    py::object fd = open_and_lock(path, open, shared, doing, give_up, locked);
    if (fd.is_none() || locked) return fd;
    py::module_::import("os").attr("close")(fd);
    return py::none();
}

py::object with_lock_of(py::handle path, const std::function<py::object()>& open, py::handle doing,
                        const std::function<py::object()>& body) {
    py::object os = py::module_::import("os");
    std::string key = utf8_bytes(os.attr("path").attr("realpath")(path));
    if (held.count(key)) return holding(key, body);
    bool locked = false;
    py::object fd = open_and_lock(path, open, false, doing, [] { return false; }, locked);
    if (fd.is_none()) return body();
    // Under an ancestor's lock the descriptor still serves `body` (write-yaml reads and writes through it).
    return try_finally([&] { return holding(key, body); }, [&] { os.attr("close")(fd); });
}

py::object open_for_locking(py::handle path, py::handle flags) {
    py::object os = py::module_::import("os");
    try {
        return os.attr("open")(path, py::object(os.attr("O_RDWR")) | flags, 0666);
    } catch (py::error_already_set& e) {
        if (!errno_is(e, {EACCES, EPERM, EROFS})) throw;
    }
    return os.attr("open")(path, py::object(os.attr("O_RDONLY")) | flags, 0666);
}

py::object with_file_lock(py::handle path, const std::function<py::object(py::handle)>& body) {
    py::str doing = py::str("is editing {}").format(path);
    py::object fd;
    return with_lock_of(
        path,
        [&] {
            fd = open_for_locking(path, py::int_(0));
            return fd;
        },
        doing, [&] { return body(fd); });
}

py::object read_all(py::handle fd) {
    py::object os = py::module_::import("os");
    py::list pieces;
    for (Py_ssize_t at = 0;;) {
        py::bytes piece = os.attr("pread")(fd, 1 << 16, at);
        if (py::len(piece) == 0) break;
        at += py::len(piece);
        pieces.append(piece);
    }
    return py::bytes("").attr("join")(pieces);
}

}  // namespace zv::cli
