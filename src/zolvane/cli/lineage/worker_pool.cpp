#include "zolvane/cli/lineage/worker_pool.hpp"

#include <algorithm>
#include <deque>
#include <list>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"

namespace zv::lineage {
namespace {

// A worker process: SIGINT ignored (Ctrl-C reaches the whole process group; the parent stops its workers), then
// the entry function with the connection whose descriptor it inherited. Arguments: module, function, descriptor.
const char* const kBootstrap =
    "import signal, sys\n"
    "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
    "from importlib import import_module\n"
    "from multiprocessing.connection import Connection\n"
    "getattr(import_module(sys.argv[1]), sys.argv[2])(Connection(int(sys.argv[3])))\n";

py::object pickle(const char* name) { return py::module_::import("pickle").attr(name); }

// How a finished process ended, for a record.
py::str ending(py::handle returncode) {
    int code = returncode.cast<int>();
    if (code < 0) {
        py::object name = py::module_::import("signal").attr("Signals")(-code).attr("name");
        return py::str("killed by signal {} ({})").format(-code, name);
    }
    return py::str("exit status {}").format(code);
}

}  // namespace

WorkerPool::WorkerPool(size_t workers, const char* entry_module, const char* entry_function)
    : workers_wanted_(workers), entry_module_(entry_module), entry_function_(entry_function) {
    executable_ = py::module_::import("sys").attr("executable");
    // The interpreters start side by side, while this process goes on with its own work.
    if (truthy(executable_))
        on_error([&] {
            for (size_t i = 0; i < workers; ++i) start();
        }, [&] { stop(false); });
}

void WorkerPool::run(const PoolWork& work) {
    work_ = &work;
    results_.assign(py::len(work.items), py::object());
    for (size_t i = 0; i < results_.size(); ++i) queue_.push_back(i);
    wait_ = py::module_::import("multiprocessing.connection").attr("wait");
    context_bytes_ = pickle("dumps")(work.context, pickle("HIGHEST_PROTOCOL"));
    on_error([&] { drive(); }, [&] { stop(false); });
    stop(true);
}

void WorkerPool::drive() {
    for (auto it = workers_.begin(); it != workers_.end();) it = send_context(it);
    while (next_ < results_.size()) {
        if (workers_.empty()) {
            in_this_process();
            break;
        }
        for (auto& w : workers_) hand_out(w);
        py::list connections;
        for (auto& w : workers_) connections.append(w.connection);
        for (py::handle ready : wait_(connections)) {
            auto it = std::find_if(workers_.begin(), workers_.end(),
                                   [&](const Worker& w) { return w.connection.is(ready); });
            read_all(it);
        }
        for (auto& w : workers_) hand_out(w);
        deliver_ready();
    }
}

// Starts a process; false when the system gives none (no memory, no process slot).
bool WorkerPool::start() {
    ++starts_;
    py::tuple pipe = py::module_::import("multiprocessing").attr("Pipe")(true);
    py::object ours = pipe[0], theirs = pipe[1];
    py::object fd = theirs.attr("fileno")();
    py::object subprocess = py::module_::import("subprocess");
    py::list command;
    for (py::object part : {executable_, py::object(py::str("-P")), py::object(py::str("-c")),
                            py::object(py::str(kBootstrap)), py::object(py::str(entry_module_)),
                            py::object(py::str(entry_function_)), py::object(py::str(fd))})
        command.append(part);
    py::object process;
    try {
        process = subprocess.attr("Popen")(command, py::arg("pass_fds") = py::make_tuple(fd),
                                           py::arg("stdin") = subprocess.attr("DEVNULL"),
                                           py::arg("stdout") = subprocess.attr("DEVNULL"));
    } catch (py::error_already_set& e) {
        theirs.attr("close")();
        ours.attr("close")();
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    theirs.attr("close")();
    workers_.push_back(Worker{process, ours});
    return true;
}

// Sends the context once; a worker that is gone already is handled as ended.
std::list<WorkerPool::Worker>::iterator WorkerPool::send_context(std::list<Worker>::iterator it) {
    if (it->sent) return std::next(it);
    try {
        it->sent = true;
        it->connection.attr("send_bytes")(context_bytes_);
        return std::next(it);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return ended(it);
    }
}

void WorkerPool::hand_out(Worker& w) {
    if (!w.ready || !w.outstanding.empty() || queue_.empty()) return;
    // Shares shrink towards the end, so the last items spread over the workers.
    size_t size = std::clamp<size_t>(queue_.size() / (4 * workers_.size()), 1, 16);
    py::list share;
    for (size_t i = 0; i < size && !queue_.empty(); ++i) {
        size_t index = queue_.front();
        queue_.pop_front();
        share.append(py::make_tuple(index, work_->items[index]));
        w.outstanding.push_back(index);
    }
    w.begun = false;
    try {
        w.connection.attr("send")(share);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // gone: the end of its connection says so next
    }
}

// Reads every message waiting on a worker's connection; the end of the connection means it has ended.
void WorkerPool::read_all(std::list<Worker>::iterator it) {
    Worker& w = *it;
    try {
        do {
            py::tuple message = pickle("loads")(w.connection.attr("recv_bytes")());
            std::string kind = py::str(message[0]);
            if (kind == "ready") {
                w.ready = true;
                failed_starts_ = 0;
            } else if (kind == "begin") {
                w.begun = true;
            } else {
                size_t index = message[1].cast<size_t>();
                results_[index] = message[2];
                auto done = std::find(w.outstanding.begin(), w.outstanding.end(), index);
                if (done != w.outstanding.end()) w.outstanding.erase(done);
            }
        } while (truthy(w.connection.attr("poll")()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_OSError)) throw;
        ended(it);
    }
}

// A worker whose connection ended: the item it was handling gets its `lost` result, the rest of its share
// goes back to the front of the queue, and a replacement starts while there is work.
std::list<WorkerPool::Worker>::iterator WorkerPool::ended(std::list<Worker>::iterator it) {
    py::str how = ending(reap(it->process, true));
    if (!it->ready) ++failed_starts_;
    if (it->begun && !it->outstanding.empty()) {
        size_t culprit = it->outstanding.front();
        it->outstanding.pop_front();
        results_[culprit] = work_->lost(culprit, how);
    }
    for (auto i = it->outstanding.rbegin(); i != it->outstanding.rend(); ++i) queue_.push_front(*i);
    it->connection.attr("close")();
    auto next = workers_.erase(it);
    // Workers that die before they are ready will not get ready by trying again and again.
    if (!queue_.empty() && failed_starts_ < std::max<size_t>(workers_wanted_, 1) &&
        starts_ < workers_wanted_ + results_.size() && start())
        send_context(std::prev(workers_.end()));
    return next;
}

// Waits for a process that has closed its end or was told to stop; one that lingers is killed.
py::object WorkerPool::reap(py::handle process, bool patient) {
    if (patient) {
        try {
            return process.attr("wait")(py::arg("timeout") = 10);
        } catch (py::error_already_set& e) {
            if (!e.matches(py::module_::import("subprocess").attr("TimeoutExpired"))) throw;
        }
    }
    process.attr("kill")();
    return process.attr("wait")();
}

void WorkerPool::in_this_process() {
    ItemHandler handle = work_->make_handler(work_->context);
    while (!queue_.empty()) {
        size_t index = queue_.front();
        queue_.pop_front();
        results_[index] = handle(work_->items[index]);
        deliver_ready();
    }
    deliver_ready();
}

void WorkerPool::deliver_ready() {
    while (next_ < results_.size() && results_[next_]) {
        py::object result = std::move(results_[next_]);
        results_[next_] = py::object();
        work_->deliver(next_++, result);
    }
}

// Finished: connections close and the workers end by themselves; failed: they are killed.
void WorkerPool::stop(bool finished) {
    for (auto& w : workers_) {
        try {
            w.connection.attr("close")();
        } catch (py::error_already_set&) {
        }
        if (!finished) w.process.attr("kill")();
    }
    for (auto& w : workers_) reap(w.process, finished);
    workers_.clear();
}


void serve_items(py::object connection, const MakeHandler& make_handler) {
    py::object dumps = pickle("dumps"), loads = pickle("loads"), protocol = pickle("HIGHEST_PROTOCOL");
    auto send = [&](py::handle message) { connection.attr("send_bytes")(dumps(message, protocol)); };
    try {
        ItemHandler handle = make_handler(loads(connection.attr("recv_bytes")()));
        // What lives now (modules, the context) lives until the process ends: the cycle collector need not look
        // at it again for every collection the items' trees cause.
        py::module_::import("gc").attr("freeze")();
        send(py::make_tuple("ready"));
        while (true) {
            py::object share = connection.attr("recv")();
            send(py::make_tuple("begin"));
            for (py::handle entry : share) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
                send(py::make_tuple("done", pair[0], handle(pair[1])));
            }
        }
    } catch (py::error_already_set& e) {
        // The parent closed the connection: it has all it needs (the others did the work), or it is gone.
        if (e.matches(PyExc_EOFError) || e.matches(PyExc_BrokenPipeError) || e.matches(PyExc_ConnectionResetError))
            return;
        throw;
    }
}

}  // namespace zv::lineage
