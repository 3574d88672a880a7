#include "support/processes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace zv {
namespace {

std::string proc_folder(pid_t pid) { return pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self"); }

}  // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, n);
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
    }
}

std::optional<ProcessStat> process_stat(pid_t pid) {
    // "pid (name) state ppid pgrp ...": the name may hold any character, the last ')' ends it.
    std::optional<std::string> read = read_proc_file(proc_folder(pid) + "/stat");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    ProcessStat found{};
    if (!(fields >> found.state >> found.parent >> found.group)) return std::nullopt;
    // session, tty, tpgid, flags, four fault counts, four times, priority, nice, threads, itrealvalue, then the start
    std::string skipped;
    for (int field = 0; field < 16; ++field)
        if (!(fields >> skipped)) return std::nullopt;
    if (!(fields >> found.started)) return std::nullopt;
    return found;
}

std::vector<ProcessId> children() {
    std::vector<ProcessId> found;
    std::error_code unreadable;  // a process that ends meanwhile takes its entry with it
    for (std::filesystem::directory_iterator entry("/proc", unreadable), end; entry != end;
         entry.increment(unreadable)) {
        std::string name = entry->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        std::optional<ProcessStat> stat = process_stat(pid);
        if (stat && stat->parent == getpid()) found.push_back(ProcessId{pid, stat->started});
    }
    return found;
}

bool descends_from(pid_t pid) {
    if (pid <= 0) return false;
    pid_t at = getppid();
    // A chain of parents ends at the first process (or at one whose parent this namespace cannot see: 0); the bound
    // only guards against a chain that changes while it is read.
    for (int step = 0; at > 0 && step < 4096; ++step) {
        if (at == pid) return true;
        std::optional<ProcessStat> stat = process_stat(at);
        if (!stat) return false;
        at = stat->parent;
    }
    return false;
}

std::vector<pid_t> lock_holders(dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:56789 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream locks(read_proc_file("/proc/locks").value_or(""));
    std::vector<pid_t> on_device, on_inode;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advice, mode, where;
        long pid = 0;
        if (!(fields >> number >> kind) || kind == "->") continue;
        if (!(fields >> advice >> mode >> pid >> where) || pid <= 0) continue;
        unsigned major_id = 0, minor_id = 0;
        unsigned long long node = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_id, &minor_id, &node) != 3 || node != inode) continue;
        (makedev(major_id, minor_id) == device ? on_device : on_inode).push_back(static_cast<pid_t>(pid));
    }
    return on_device.empty() ? on_inode : on_device;
}

std::vector<std::string> command_line(pid_t pid) {
    std::istringstream file(read_proc_file(proc_folder(pid) + "/cmdline").value_or(""));
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(file, argument, '\0')) arguments.push_back(argument);
    return arguments;
}

}  // namespace zv
