#include "zolvane/cli/whole_files/database_lock.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "support/pyfunc.hpp"
#include "zolvane/cli/stops/stops.hpp"
#include "zolvane/cli/whole_files/file_lock.hpp"
#include "zolvane/cli/whole_files/waits.hpp"
#include "zolvane/cli/whole_files/whole_writes.hpp"

namespace zv::cli {
namespace {

// How often the serving thread looks whether it is to end.
constexpr double kLookAgainSeconds = 0.1;

// Takes the lock of the database file `database` (see `take_lock_of`), shared where it is opened `read_only` (DuckDB
// lets several processes read a file that none writes): the descriptor that holds it, or None.
py::object take_database_lock(py::handle database, bool read_only, const std::function<bool()>& give_up) {
    py::object os = py::module_::import("os");
    py::object lock_file = whole_writes_text()["database_lock_file"](database);
    auto open = [&]() -> py::object {
        try {
            return open_for_locking(lock_file, os.attr("O_CREAT"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return py::none();  // a folder that takes no file, or none: DuckDB says what it makes of it
        }
    };
    return take_lock_of(lock_file, open, read_only, py::str("uses the database file {}").format(database), give_up);
}

bool readable(int fd) {
    py::object ready = py::module_::import("select").attr("select")(py::make_tuple(fd), py::tuple(), py::tuple(), 0);
    return py::len(ready[py::int_(0)]) > 0;
}

}  // namespace

py::object database_lock_taker() {
    // dbt may open the file on one of its threads: there `sys.stderr` is what dbt's run captures and no stop
    // interrupts a wait, so the notices go where this thread's go now (the command's standard error), and a stop
    // that came ends the wait.
    return make_function(
        "zolvane.cli.project", "hold_database", {arg("path"), arg("read_only")},
        closure(
            [](Args& a, py::handle notices) -> py::object {
                py::object fd = notices_to(
                    notices, [&] { return take_database_lock(a[0], truthy(a[1]), &stops::stop_came); });
                if (fd.is_none()) return fd;
                return make_function("zolvane.cli.project", "hold_database.<locals>.let_go", {},
                                     closure(
                                         [](Args&, py::handle held) -> py::object {
                                             py::module_::import("os").attr("close")(held);
                                             return py::none();
                                         },
                                         fd));
            },
            notices_stream_now()));
}

struct DatabaseRequests::State {
    int request_read = -1, request_write = -1, answer_read = -1, answer_write = -1;
    std::atomic<bool> over{false};
    std::vector<int> held;  // the locks taken for the child (the thread's until it is joined)
};

namespace {

void close_fd(int& fd) {
    if (fd < 0) return;
    py::module_::import("os").attr("close")(fd);
    fd = -1;
}

// Takes the lock of the file that `request` names ("r" or "w", read-only or not, and its path) for the child, and
// answers it (false: the child is gone).
bool answer(DatabaseRequests::State& state, const std::string& request) {
    py::object os = py::module_::import("os");
    try {
        // The child sends nothing more before the answer: its end of the pipe readable is its end. A stop gives
        // the wait up as it gives up this process's own: the child, passed the stop, waits for the answer to end.
        py::object fd = take_database_lock(os.attr("fsdecode")(py::bytes(request.substr(1))), request[0] == 'r', [&] {
            return state.over.load() || stops::stop_came() || readable(state.request_read);
        });
        if (!fd.is_none()) state.held.push_back(fd.cast<int>());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The child goes on unanswered never: without the lock, DuckDB tells what holds the file, if anything.
        e.discard_as_unraisable("taking the lock of a database file for dbt");
    }
    try {
        os.attr("write")(state.answer_write, py::bytes("\0", 1));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

void serve_requests(DatabaseRequests::State& state) {
    py::object os = py::module_::import("os"), select = py::module_::import("select");
    std::string pending;
    while (!state.over.load()) {
        py::object ready = select.attr("select")(py::make_tuple(state.request_read), py::tuple(), py::tuple(),
                                                 kLookAgainSeconds);
        if (py::len(ready[py::int_(0)]) == 0) continue;
        std::string chunk = py::bytes(os.attr("read")(state.request_read, 4096));
        if (chunk.empty()) return;  // the child, and all it started, ended
        pending += chunk;
        for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
            std::string request = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!answer(state, request)) return;
        }
    }
}

}  // namespace

DatabaseRequests::DatabaseRequests() : state_(std::make_shared<State>()) {
    py::object os = py::module_::import("os");
    auto request = py::tuple(os.attr("pipe")()), answer_pipe = py::tuple(os.attr("pipe")());
    state_->request_read = request[0].cast<int>();
    state_->request_write = request[1].cast<int>();
    state_->answer_read = answer_pipe[0].cast<int>();
    state_->answer_write = answer_pipe[1].cast<int>();
}

DatabaseRequests::~DatabaseRequests() {
    try {
        finish();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending a dbt child's database requests");
    }
}

py::str DatabaseRequests::channel() const {
    return py::str("{},{}").format(state_->request_write, state_->answer_read);
}

py::tuple DatabaseRequests::child_ends() const { return py::make_tuple(state_->request_write, state_->answer_read); }

void DatabaseRequests::serve() {
    close_fd(state_->request_write);
    close_fd(state_->answer_read);
    std::shared_ptr<State> state = state_;
    py::object body = make_function("zolvane.cli.project", "serve_database_requests", {}, [state](Args&) {
        serve_requests(*state);
        return py::none();
    });
    thread_ = py::module_::import("threading").attr("Thread")(py::arg("target") = body, py::arg("daemon") = true);
    thread_.attr("start")();
}

void DatabaseRequests::finish() {
    state_->over.store(true);
    if (thread_) std::exchange(thread_, py::object()).attr("join")();
    for (int* fd : {&state_->request_read, &state_->request_write, &state_->answer_read, &state_->answer_write})
        close_fd(*fd);
    std::vector<int> held = std::exchange(state_->held, {});
    for (int& fd : held) close_fd(fd);
}

}  // namespace zv::cli
