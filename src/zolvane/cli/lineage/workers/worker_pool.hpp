// Worker processes for work on many items: fresh interpreters started through `subprocess` (safe in a process
// with threads, where a fork could inherit a lock another thread holds), each handed one context and then shares
// of the items, one share at a time. The workers start before their context is known and take the first items
// while later ones are still being made. Results come back in item order whatever the order they are done in.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "zolvane/cli/lineage/workers/worker_channel.hpp"
#include "zolvane/cli/stops/stops.hpp"

namespace zv::lineage {
namespace py = pybind11;

// What handles one item, made from the context.
using ItemHandler = std::function<py::object(py::handle item)>;
using MakeHandler = std::function<ItemHandler(py::handle context)>;

struct PoolWork {
    py::object context;        // picklable; pickled once, received by every worker
    py::list items;            // picklable; handed out in this order
    // Adds the next items to `items` (none, one or several); false once no more will come. Called between
    // rounds of the exchange with the workers, so that they work on the first items while later ones are made.
    std::function<bool()> more;
    MakeHandler make_handler;  // used in this process for the items when no worker process is left
    // The result of an item whose worker process ended while handling it; `how` tells how the process ended.
    std::function<py::object(size_t index, py::str how)> lost;
    // Receives each item's result in item order, as soon as it and every item before it are in.
    std::function<void(size_t index, py::object result)> deliver;
};

class WorkerPool {
public:
    // Starts `workers` processes, each running `entry_module.entry_function(connection)` (which calls
    // serve_items); they wait for their context until `begin`.
    WorkerPool(size_t workers, const char* entry_module, const char* entry_function);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Before `begin`: ends the workers beyond `workers`, or starts more up to it.
    void resize(size_t workers);

    // Sends the context to every worker. A worker that owes a message (it is getting ready or has items
    // outstanding) and sends none for `patience` seconds is ended as one that died.
    void begin(py::handle context, long patience);

    // Runs the work to its end, after `begin` with its context. A worker that ends early, goes silent or breaks
    // the exchange costs only the item it was handling (its `lost` result); the rest of its share goes to a
    // replacement. On any exception (KeyboardInterrupt included) every worker is killed before it passes on.
    // Once the work is done the workers are told to end, but not waited for: `stop` does that.
    void run(const PoolWork& work);

    // Ends the workers: killed unless `finished` (they end by themselves, told so by `run` or now); those that
    // never had a context, which have nothing to finish, are killed either way.
    void stop(bool finished);

private:
    struct Worker {
        unsigned id;
        py::object process;
        WorkerChannel channel;
        std::unique_ptr<stops::ChildProcess> recorded;  // killed if the command has to end at once
        bool greeted = false;            // was sent its context
        bool ready = false;              // has its context
        bool begun = false;              // has taken the share it was sent
        std::deque<size_t> outstanding;  // that share's items without a result yet, in order
        double heard = 0;                // when it last sent a message or was given something to answer
        bool owes() const { return !ready || !outstanding.empty(); }
    };
    using WorkerIt = std::list<Worker>::iterator;

    void start_workers(size_t count);
    bool start();
    void greet(Worker& w);
    void drive();
    bool wants_items() const;
    void make_items();
    void exchange(double longest_wait);
    void hand_out(Worker& w);
    void read_all(WorkerIt it);
    bool take(Worker& w, const py::bytes& payload);
    void ended(WorkerIt it, std::optional<py::str> broke = std::nullopt);
    py::object reap(py::handle process, bool patient);
    void end_workers(std::list<Worker>& going, bool finished);
    void in_this_process();
    void deliver_ready();

    size_t workers_wanted_;
    const char *entry_module_, *entry_function_;
    long patience_ = 0;
    const PoolWork* work_ = nullptr;
    std::vector<py::object> results_;
    std::deque<size_t> queue_;
    bool making_ = false;  // more items may come
    std::list<Worker> workers_;
    std::list<Worker> leaving_;  // told to end once the work was done, not yet waited for
    size_t next_ = 0, starts_ = 0, failed_starts_ = 0;
    unsigned last_id_ = 0;
    py::object context_bytes_, executable_;
};

// A worker process's side: receives the context, makes the handler and answers items until the parent closes
// the connection.
void serve_items(py::object connection, const MakeHandler& make_handler);

}  // namespace zv::lineage
