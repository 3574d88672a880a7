/*
 * Keeps, under one mutex, the children and generated files that a process ended at once must not
 * leave behind; each is added as it starts and removed as it ends, so whatever is still listed
 * when `clear_up` runs is removed or killed. The `pthread_atfork` handlers hold the lock across a
 * fork and empty both lists in the child.
 */
#include "zolvane/cli/stops/stop_leftovers.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <system_error>

namespace zv::stops::leftovers {
namespace {

struct Child {
    pid_t pid;
    bool dbt;
    // The stop arrivals already passed to this child's group.
    unsigned passed;
};

struct Leftovers {
    std::mutex lock;
    std::list<Child> children;
    std::list<std::string> files;
};

Leftovers& kept() {
    static Leftovers* state = [] {
        pthread_atfork([] { kept().lock.lock(); }, [] { kept().lock.unlock(); },
                       [] {
                           kept().lock.unlock();
                           kept().children.clear();
                           kept().files.clear();
                       });
        return new Leftovers;  // never freed: a thread may use it as the process exits
    }();
    return *state;
}

}  // namespace

void add_child(pid_t pid, bool dbt, unsigned passed) {
    std::lock_guard<std::mutex> held(kept().lock);
    kept().children.push_back(Child{pid, dbt, passed});
}

void remove_child(pid_t pid) {
    std::lock_guard<std::mutex> held(kept().lock);
    kept().children.remove_if([pid](const Child& child) { return child.pid == pid; });
}

void add_file(const std::string& path) {
    std::lock_guard<std::mutex> held(kept().lock);
    kept().files.push_back(path);
}

void remove_file(const std::string& path) {
    std::lock_guard<std::mutex> held(kept().lock);
    kept().files.remove(path);
}

void pass_to_dbt_children(unsigned arrivals) {
    std::lock_guard<std::mutex> held(kept().lock);
    for (Child& child : kept().children)
        if (child.dbt && child.passed < arrivals) {
            // The negative pid signals the whole group the child leads. Only a gap between
            // `passed` and `arrivals` sends anything: with `passed` 1 and `arrivals` 3, one SIGINT
            // goes out and `passed` becomes 3.
            kill(-child.pid, SIGINT);
            child.passed = arrivals;
        }
}

void signal_dbt_children(int signum) {
    std::lock_guard<std::mutex> held(kept().lock);
    for (const Child& child : kept().children)
        if (child.dbt) kill(-child.pid, signum);
}

void clear_up() {
    std::lock_guard<std::mutex> held(kept().lock);
    std::error_code ignored;  // what is gone already
    for (const std::string& path : kept().files) std::filesystem::remove_all(path, ignored);
    // The lists are left as they are; a dbt child is killed with its whole group, any other child
    // alone.
    for (const Child& child : kept().children) kill(child.dbt ? -child.pid : child.pid, SIGKILL);
}

}  // namespace zv::stops::leftovers
