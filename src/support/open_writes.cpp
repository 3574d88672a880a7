#include "support/open_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include "support/processes.hpp"

namespace zv {
namespace {

// The open flags of the descriptor `fd` of the process folder `proc`, or -1 when it is gone.
long flags_of(const std::string& proc, const std::string& fd) {
    std::ifstream info(proc + "/fdinfo/" + fd);
    std::string key;
    unsigned long flags = 0;
    while (info >> key && key != "flags:") info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (!(info >> std::oct >> flags)) return -1;
    return static_cast<long>(flags);
}

// Whether a descriptor of the process folder `proc` leads to a path that `wanted` accepts and has flags that
// `writes` accepts.
bool holds_open(const std::string& proc, const std::function<bool(const std::string&)>& wanted,
                const std::function<bool(long)>& writes) {
    DIR* fds = opendir((proc + "/fd").c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        std::string fd = entry->d_name;
        char target[PATH_MAX];
        ssize_t length = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        if (length <= 0 || !wanted(std::string(target, length))) continue;
        long flags = flags_of(proc, fd);
        if (flags >= 0 && writes(flags)) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// The first process of the system that this one may look into that `found` accepts (given its pid), or 0.
pid_t any_process(const std::function<bool(pid_t)>& found) {
    DIR* processes = opendir("/proc");
    if (!processes) return 0;
    pid_t any = 0;
    while (dirent* entry = readdir(processes)) {
        char* end;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        if (found(static_cast<pid_t>(pid))) {
            any = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(processes);
    return any;
}

bool is_write(long flags) { return (flags & O_ACCMODE) != O_RDONLY; }

}  // namespace

bool writing_under(pid_t pid, const std::string& folder) {
    std::string proc = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    return holds_open(
        proc,
        [&](const std::string& target) {
            return target.size() > folder.size() && target[folder.size()] == '/' &&
                   target.compare(0, folder.size(), folder) == 0;
        },
        [](long flags) { return (flags & O_ACCMODE) == O_WRONLY && !(flags & O_APPEND); });
}

bool group_writing_under(pid_t group, const std::string& folder) {
    return any_process([&](pid_t pid) {
        std::optional<ProcessStat> stat = process_stat(pid);
        return stat && stat->group == group && writing_under(pid, folder);
    }) != 0;
}

bool group_stopped(pid_t group) {
    return !any_process([&](pid_t pid) {
        std::optional<ProcessStat> stat = process_stat(pid);
        // Stopped (by a signal, or by a tracer), or ended and not yet waited for.
        return stat && stat->group == group && !std::strchr("TtZX", stat->state);
    });
}

pid_t process_writing(const std::string& path) {
    return any_process([&](pid_t pid) {
        return holds_open("/proc/" + std::to_string(pid), [&](const std::string& target) { return target == path; },
                          &is_write);
    });
}

}  // namespace zv
