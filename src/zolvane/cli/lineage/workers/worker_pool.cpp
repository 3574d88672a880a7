#include "zolvane/cli/lineage/workers/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <list>
#include <vector>

#include "support/pyfunc.hpp"
#include "support/with_block.hpp"
#include "zolvane/cli/stops/stops.hpp"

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

// Seconds a wait for the workers lasts at most before it looks for signals.
constexpr double kLookForSignals = 0.1;
// Seconds of making items between two rounds of the exchange with the workers.
constexpr double kMakingSpell = 0.001;
// The most items a share holds, and how many such shares per worker are made ahead of the hand-out.
constexpr size_t kLargestShare = 16, kSharesAhead = 4;
// Seconds a round that sends the context waits for a worker to take more of it.
constexpr double kContextWait = 0.005;

// Seconds on the monotonic clock.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How a finished process ended, for a record.
py::str ending(py::handle returncode) {
    int code = returncode.cast<int>();
    if (code < 0) {
        try {
            py::object name = py::module_::import("signal").attr("Signals")(-code).attr("name");
            return py::str("killed by signal {} ({})").format(-code, name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;  // a real-time signal has no name
            return py::str("killed by signal {}").format(-code);
        }
    }
    return py::str("exit status {}").format(code);
}

}  // namespace

WorkerPool::WorkerPool(size_t workers, const char* entry_module, const char* entry_function)
    : workers_wanted_(workers), entry_module_(entry_module), entry_function_(entry_function) {
    executable_ = py::module_::import("sys").attr("executable");
    // The interpreters start side by side, while this process goes on with its own work.
    on_error([&] { start_workers(workers); }, [&] { stop(false); });
}

void WorkerPool::start_workers(size_t count) {
    if (!truthy(executable_)) return;
    stops::starting_processes([&] {
        for (size_t i = 0; i < count; ++i)
            if (!start()) break;  // the next one would find the system as short
    });
}

void WorkerPool::resize(size_t workers) {
    workers_wanted_ = workers;
    if (workers_.size() < workers) return on_error([&] { start_workers(workers - workers_.size()); },
                                                   [&] { stop(false); });
    std::list<Worker> surplus;
    surplus.splice(surplus.end(), workers_, std::next(workers_.begin(), static_cast<long>(workers)), workers_.end());
    end_workers(surplus, false);
}

void WorkerPool::begin(py::handle context, long patience) {
    patience_ = patience;
    making_ = true;  // a worker that ends now is replaced: items will come
    context_bytes_ = pickle("dumps")(context, pickle("HIGHEST_PROTOCOL"));
    for (auto& w : workers_) greet(w);
    // Sent at once as far as the workers take it, so that they read it while this process goes on.
    auto unsent = [&] {
        size_t bytes = 0;
        for (auto& w : workers_) bytes += w.channel.unsent();
        return bytes;
    };
    for (size_t left = unsent(), before = SIZE_MAX; left > 0 && left < before; before = left, left = unsent())
        exchange(kContextWait);
}

void WorkerPool::run(const PoolWork& work) {
    work_ = &work;
    making_ = true;
    on_error([&] { drive(); }, [&] { stop(false); });
    // Done: the workers' connections close and they end by themselves, while this process goes on.
    for (auto& w : workers_) w.channel.close();
    leaving_.splice(leaving_.end(), workers_);
}

void WorkerPool::drive() {
    while (true) {
        if (wants_items()) make_items();
        if (!making_ && next_ == results_.size()) break;
        if (workers_.empty()) {
            in_this_process();
            break;
        }
        for (auto& w : workers_) hand_out(w);
        // While items are still wanted, a round takes only what has arrived and goes back to making them.
        exchange(wants_items() ? 0 : kLookForSignals);
        deliver_ready();
    }
}

// Items are made a few shares ahead of the workers, not all at once: an item made long before its turn holds
// its data (a model's SQL) for nothing.
bool WorkerPool::wants_items() const {
    return making_ && queue_.size() < kSharesAhead * kLargestShare * std::max<size_t>(workers_.size(), 1);
}

// Makes items for a short while (one step at least): long enough that the rounds of the exchange between these
// spells cost little, short enough that a worker that runs out of items soon gets more.
void WorkerPool::make_items() {
    double until = now() + kMakingSpell;
    do {
        making_ = work_->more();
        for (auto made = static_cast<size_t>(py::len(work_->items)); results_.size() < made;) {
            queue_.push_back(results_.size());
            results_.emplace_back();
        }
    } while (wants_items() && now() < until);
}

// Starts a process; false when the system gives none (no descriptors, no memory, no process slot). Called with
// the signals held, so that no interrupt falls between the start of a process and its record here.
bool WorkerPool::start() {
    ++starts_;
    py::object ours, theirs;
    try {
        py::tuple pair = py::module_::import("socket").attr("socketpair")();
        ours = pair[0];
        theirs = pair[1];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    WorkerChannel channel(ours);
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
        channel.close();
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    theirs.attr("close")();
    workers_.push_back(
        Worker{++last_id_, process, std::move(channel), std::make_unique<stops::ChildProcess>(process)});
    return true;
}

// Sends the context; the worker owes its "ready" from now on.
void WorkerPool::greet(Worker& w) {
    w.channel.queue(context_bytes_);
    w.greeted = true;
    w.heard = now();
}

void WorkerPool::hand_out(Worker& w) {
    if (!w.ready || !w.outstanding.empty() || queue_.empty()) return;
    // Shares shrink towards the end, so the last items spread over the workers.
    size_t size = std::clamp<size_t>(queue_.size() / (4 * workers_.size()), 1, kLargestShare);
    py::list share;
    for (size_t i = 0; i < size && !queue_.empty(); ++i) {
        size_t index = queue_.front();
        queue_.pop_front();
        share.append(py::make_tuple(index, work_->items[index]));
        w.outstanding.push_back(index);
    }
    w.begun = false;
    w.channel.queue(pickle("dumps")(share, pickle("HIGHEST_PROTOCOL")));
    w.heard = now();
}

// One round of waiting: sends what the workers take, reads what they sent, and ends a worker that owes a
// message and has been silent for longer than the patience allows.
void WorkerPool::exchange(double longest_wait) {
    // A signal that arrived while this thread ran C++ has its Python handler run only when someone looks, and
    // poll does not look before it blocks: look here, and keep each wait short for one that arrives just before
    // the wait begins or on another thread.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object select = py::module_::import("select");
    long readable = select.attr("POLLIN").cast<long>(), writable = select.attr("POLLOUT").cast<long>();
    py::object poller = select.attr("poll")();
    std::vector<std::pair<int, unsigned>> watched;  // descriptor, worker
    double start = now(), wait = longest_wait;
    for (auto& w : workers_) {
        poller.attr("register")(w.channel.fileno(), w.channel.writing() ? readable | writable : readable);
        watched.emplace_back(w.channel.fileno(), w.id);
        if (w.owes()) {
            double left = std::max(0.0, w.heard + static_cast<double>(patience_) - start);
            wait = std::min(wait, left);
        }
    }
    py::int_ timeout(static_cast<long>(std::ceil(wait * 1000)));  // milliseconds
    std::vector<unsigned> active;
    for (py::handle event : poller.attr("poll")(timeout)) {
        auto pair = py::reinterpret_borrow<py::tuple>(event);
        int fd = pair[0].cast<int>();
        long what = pair[1].cast<long>();
        auto seen = std::find_if(watched.begin(), watched.end(), [&](const auto& p) { return p.first == fd; });
        if (seen == watched.end()) continue;
        auto it = std::find_if(workers_.begin(), workers_.end(), [&](const Worker& w) { return w.id == seen->second; });
        if (it == workers_.end()) continue;  // ended earlier in this round
        active.push_back(it->id);
        if ((what & writable) && !it->channel.write()) {
            ended(it);
            continue;
        }
        if (what & ~writable) read_all(it);
    }
    double end = now();
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->owes() && end - it->heard >= static_cast<double>(patience_) &&
            std::find(active.begin(), active.end(), it->id) == active.end())
            ended(it, py::str("silent for {} seconds").format(patience_));
        it = next;
    }
}

// Takes every complete message that has arrived from a worker; the end of its connection means it has ended.
void WorkerPool::read_all(WorkerIt it) {
    bool open = it->channel.read();
    while (true) {
        WorkerChannel::Next next = it->channel.next();
        if (next.kind == WorkerChannel::Next::none) break;
        if (next.kind == WorkerChannel::Next::oversized)
            return ended(it, py::str("sent a message over {} bytes").format(WorkerChannel::kMaxMessage));
        if (!take(*it, next.payload)) return ended(it, py::str("sent an unexpected message"));
    }
    if (!open) ended(it);
}

// Takes one message if it is what the worker owes now: ("ready",) once, ("begin",) for a share it was sent,
// ("done", index, result) for the share's next item.
bool WorkerPool::take(Worker& w, const py::bytes& payload) {
    py::object message;
    try {
        message = pickle("loads")(payload);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    if (!PyTuple_CheckExact(message.ptr()) || PyTuple_GET_SIZE(message.ptr()) == 0) return false;
    Py_ssize_t size = PyTuple_GET_SIZE(message.ptr());
    PyObject* kind = PyTuple_GET_ITEM(message.ptr(), 0);
    auto is = [&](const char* name, Py_ssize_t length) {
        return size == length && PyUnicode_CheckExact(kind) && PyUnicode_CompareWithASCIIString(kind, name) == 0;
    };
    if (is("ready", 1) && !w.ready) {
        w.ready = true;
        failed_starts_ = 0;
    } else if (is("begin", 1) && w.ready && !w.begun && !w.outstanding.empty()) {
        w.begun = true;
    } else if (is("done", 3) && w.begun && !w.outstanding.empty()) {
        py::object index = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(message.ptr(), 1));
        if (!PyLong_CheckExact(index.ptr()) || !index.equal(py::int_(w.outstanding.front()))) return false;
        results_[w.outstanding.front()] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(message.ptr(), 2));
        w.outstanding.pop_front();
    } else {
        return false;
    }
    w.heard = now();
    return true;
}

// A worker that ended, or is ended here because it `broke` the exchange: the item it was handling gets its
// `lost` result, the rest of its share goes back to the front of the queue, and a replacement starts while
// there is work.
void WorkerPool::ended(WorkerIt it, std::optional<py::str> broke) {
    py::str how = broke ? *broke : ending(reap(it->process, true));
    if (broke) reap(it->process, false);
    if (!it->ready) ++failed_starts_;
    if (it->begun && !it->outstanding.empty()) {
        size_t culprit = it->outstanding.front();
        it->outstanding.pop_front();
        results_[culprit] = work_->lost(culprit, how);
    }
    for (auto i = it->outstanding.rbegin(); i != it->outstanding.rend(); ++i) queue_.push_front(*i);
    it->channel.close();
    workers_.erase(it);
    // Workers that die before they are ready will not get ready by trying again and again.
    if ((queue_.empty() && !making_) || failed_starts_ >= std::max<size_t>(workers_wanted_, 1) ||
        starts_ >= workers_wanted_ + results_.size())
        return;
    bool started = false;
    stops::starting_processes([&] { started = start(); });
    if (started) greet(workers_.back());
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
    while (true) {
        while (!queue_.empty()) {
            size_t index = queue_.front();
            queue_.pop_front();
            results_[index] = handle(work_->items[index]);
            deliver_ready();
        }
        if (!making_) break;
        make_items();  // the queue is empty: items are wanted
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

void WorkerPool::stop(bool finished) {
    std::list<Worker> going;
    going.swap(leaving_);
    going.splice(going.end(), workers_);
    end_workers(going, finished);
}

// Finished: connections close and the workers end by themselves; failed: they are killed. An interrupt on the
// way still ends every one: all are killed before any is waited for.
void WorkerPool::end_workers(std::list<Worker>& going, bool finished) {
    on_error([&] {
        for (auto& w : going) {
            w.channel.close();
            if (!finished || !w.greeted) w.process.attr("kill")();
        }
        for (auto& w : going) reap(w.process, finished && w.greeted);
    }, [&] {
        for (auto& w : going) {
            w.channel.close();
            w.process.attr("kill")();
        }
        for (auto& w : going) w.process.attr("wait")();
    });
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
