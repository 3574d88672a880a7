// DuckDB lets one process at a time open a database file for writing, as dbt-duckdb opens the profile's own and the
// files it attaches (but those attached read-only, which several processes may read while none writes): a second one
// fails at once. Commands of ours take turns on it instead: a dbt run takes the lock of each of those files, keyed
// to the file itself however the profile names it, as dbt first opens them (dbt_whole_writes.py sees it), all in one
// order, waiting while another command holds one, and holds them until the run ends. A command whose dbt opens no
// database file (parse, ls, a compile that queries nothing) never waits; a process that is not ours holding the file
// is told by DuckDB, in `held_database`'s words.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace zv::cli {
namespace py = pybind11;

// What dbt in this process calls as it first opens the database file `path` (its real path), `read_only` or not, for
// `DbtWrites` of one run: takes the lock, waiting while another process holds it (told where this thread's notices go
// as the run starts, on whichever thread dbt opens the file), and returns what lets it go, or None where no lock is
// taken (none to be had there, a process this one runs under holds it: a zolvane under a zolvane command's dbt, or a
// stop came).
py::object database_lock_taker();

// The requests of a dbt child that runs under dbt_whole_writes.py: as dbt there first opens its database files, the
// child names each on a pipe and waits for the answer; this command takes the lock for it (and waits, says so, and
// gives up on a stop, as any wait of its own) on a thread, answers, and holds the lock until the child ends.
class DatabaseRequests {
public:
    DatabaseRequests();
    DatabaseRequests(const DatabaseRequests&) = delete;
    DatabaseRequests& operator=(const DatabaseRequests&) = delete;
    ~DatabaseRequests();

    // "REQUEST,ANSWER", the child's ends of the pipes, for its command line, and the same for `pass_fds`.
    py::str channel() const;
    py::tuple child_ends() const;
    // The child has started with its ends: this process closes its copies and serves the requests.
    void serve();
    // The child has ended (or was never started): the serving ends, and the locks taken for the child go.
    void finish();

    struct State;  // the pipes and the locks taken, shared with the serving thread

private:
    std::shared_ptr<State> state_;
    py::object thread_;
};

}  // namespace zv::cli
