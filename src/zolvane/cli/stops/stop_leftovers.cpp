#include "zolvane/cli/stops/stop_leftovers.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/open_writes.hpp"

namespace zv::stops::leftovers {
namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid;
    bool dbt;
    std::string folder;
    unsigned passed;
    Clock::time_point withheld_since{};  // the interrupt due waits for a write of the group to end
};

struct Leftovers {
    std::mutex lock;
    std::string dbt_folder;
    std::list<Child> children;
    std::list<std::string> files;
    bool interrupt_withheld = false;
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

// A group stops as each of its processes next runs: looked at before that, a process could still open a file.
constexpr auto kStopWithin = std::chrono::milliseconds(200);

// How long an interrupt due waits for the group's writes to end: dbt's own end sooner, and a program that keeps a
// file open until it is interrupted must not keep the command waiting.
constexpr auto kWithholdAtMost = std::chrono::seconds(5);

// Stops the process group `group`; true once each of its processes is stopped, false (the group continued) when
// one is not within kStopWithin (in an uninterruptible wait, say).
bool stop_group(pid_t group) {
    if (kill(-group, SIGSTOP) != 0) return true;  // nothing left in it
    for (auto deadline = Clock::now() + kStopWithin; !group_stopped(group);) {
        if (Clock::now() > deadline) {
            kill(-group, SIGCONT);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The process groups of the dbt children, and their target folders.
std::vector<std::pair<pid_t, std::string>> dbt_groups() {
    std::lock_guard<std::mutex> held(kept().lock);
    std::vector<std::pair<pid_t, std::string>> groups;
    for (const Child& child : kept().children)
        if (child.dbt) groups.emplace_back(child.pid, child.folder);
    return groups;
}

// Passes SIGINT to the group `group` at a moment when none of its processes holds a file of `folder` open for
// writing, or when it has `waited_enough` for that: looked at while the group is stopped, and passed before it goes
// on, so that the interrupt comes before any write it begins. Whether it was passed.
bool interrupt_between_writes(pid_t group, const std::string& folder, bool waited_enough) {
    bool stopped = stop_group(group);
    bool passed = (stopped && !group_writing_under(group, folder)) || waited_enough;
    if (passed) kill(-group, SIGINT);
    if (stopped) kill(-group, SIGCONT);
    return passed;
}

}  // namespace

void add_child(pid_t pid, bool dbt, const std::string& folder, unsigned passed) {
    std::lock_guard<std::mutex> held(kept().lock);
    kept().children.push_back(Child{pid, dbt, folder, passed, {}});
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

std::string set_dbt_folder(const std::string& folder) {
    std::lock_guard<std::mutex> held(kept().lock);
    return std::exchange(kept().dbt_folder, folder);
}

std::string dbt_folder() {
    std::lock_guard<std::mutex> held(kept().lock);
    return kept().dbt_folder;
}

void pass_to_dbt_children(unsigned arrivals) {
    struct Due {
        pid_t group;
        std::string folder;
        bool waited_enough;
    };
    std::vector<Due> due;
    Clock::time_point now = Clock::now();
    {
        std::lock_guard<std::mutex> held(kept().lock);
        for (Child& child : kept().children) {
            if (!child.dbt || child.passed >= arrivals) continue;
            if (child.withheld_since == Clock::time_point()) child.withheld_since = now;
            due.push_back(Due{child.pid, child.folder, now - child.withheld_since >= kWithholdAtMost});
        }
    }
    std::vector<pid_t> passed;
    for (const Due& d : due)
        if (interrupt_between_writes(d.group, d.folder, d.waited_enough)) passed.push_back(d.group);
    std::lock_guard<std::mutex> held(kept().lock);
    for (Child& child : kept().children)
        for (pid_t group : passed)
            if (child.pid == group) {
                child.passed = arrivals;
                child.withheld_since = Clock::time_point();
            }
    kept().interrupt_withheld = passed.size() < due.size();
}

bool interrupt_withheld() {
    std::lock_guard<std::mutex> held(kept().lock);
    return kept().interrupt_withheld;
}

void signal_dbt_children(int signum) {
    std::lock_guard<std::mutex> held(kept().lock);
    for (const Child& child : kept().children)
        if (child.dbt) kill(-child.pid, signum);
}

bool dbt_between_writes() {
    std::vector<std::pair<pid_t, std::string>> groups = dbt_groups();
    bool between = true;
    std::vector<pid_t> stopped;
    for (const auto& [group, folder] : groups) {
        if (!stop_group(group)) {
            between = false;
            break;
        }
        stopped.push_back(group);
        if (group_writing_under(group, folder)) {
            between = false;
            break;
        }
    }
    std::string folder = dbt_folder();
    if (between && !folder.empty() && writing_under(0, folder)) between = false;
    if (!between)
        for (pid_t group : stopped) kill(-group, SIGCONT);
    return between;
}

void clear_up() {
    std::lock_guard<std::mutex> held(kept().lock);
    std::error_code ignored;  // what is gone already
    for (const std::string& path : kept().files) std::filesystem::remove_all(path, ignored);
    for (const Child& child : kept().children) kill(child.dbt ? -child.pid : child.pid, SIGKILL);
}

}  // namespace zv::stops::leftovers
