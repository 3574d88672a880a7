// Locks that keep other processes out while a command works on what they work on too: a lock on a file (the file
// itself, or a lock file), exclusive, or shared among those that only read what it guards, waited for as every wait
// is (`wait_for_process`: seen, ended by a stop). A process never waits for a lock that a process it runs under
// holds: a holder waits for what it starts (a zolvane under a dbt that a zolvane command runs, through a wrapper
// `dbt`, a hook or a Python model), so such a process goes on under its ancestor's lock instead of waiting for ever.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zv::cli {
namespace py = pybind11;

// Runs `body` while this thread holds the lock of the file at `path` and returns what `body` returns. `open()`
// opens it (a descriptor), or gives None where it cannot: `body` then runs without the lock, as it does where the
// file system has no locks to give. `doing` says what a holder does there, for the notice of a wait ("is editing
// <path>"). A nested call for the same file on the same thread runs inside the lock already held. A file replaced or
// removed while this run waited took its lock with it: the lock is then taken on what `open()` opens now. The lock
// is released on every path. Where flock is emulated by POSIX locks (NFS), closing any descriptor of the file ends
// the lock: the holder reads and writes the file through the lock's descriptor alone.
py::object with_lock_of(py::handle path, const std::function<py::object()>& open, py::handle doing,
                        const std::function<py::object()>& body);

// Takes the lock of the file at `path` for this process, as `with_lock_of` does, or a `shared` one (which others may
// hold too, and waits only for an exclusive one), and returns the descriptor that holds it (closing it lets the lock
// go), or None where no lock is taken: `open()` gives None, the file system has no locks, a process this one runs
// under holds it, or `give_up()` said so as this one waited (asked a moment apart).
py::object take_lock_of(py::handle path, const std::function<py::object()>& open, bool shared, py::handle doing,
                        const std::function<bool()>& give_up);

// A descriptor of the file `path` for locking it: opened for reading and writing, which an exclusive lock needs
// where flock is emulated by POSIX locks (NFS), or for reading alone where this user may not write it. `flags` are
// added (O_CREAT: created with the mode 0666 less the umask).
py::object open_for_locking(py::handle path, py::handle flags);

// One editor of a file at a time (write-yaml's read-modify-write, which may replace the file whole): the lock of
// the file itself (symbolic links followed), its inode whichever name reaches it, which needs no right on its
// folder beyond reaching it. `body(fd)` gets the lock's descriptor, to read and write the file through. A file that
// cannot be opened fails with the error of its opening, before `body` runs.
py::object with_file_lock(py::handle path, const std::function<py::object(py::handle)>& body);

// The whole content of the open file `fd`, read from its start (bytes).
py::object read_all(py::handle fd);

}  // namespace zv::cli
