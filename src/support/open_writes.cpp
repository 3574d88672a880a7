#include "support/open_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <limits>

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

bool written_by_any_process(const std::string& path) {
    DIR* processes = opendir("/proc");
    if (!processes) return false;
    bool found = false;
    while (dirent* entry = readdir(processes)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        if (holds_open(std::string("/proc/") + entry->d_name,
                       [&](const std::string& target) { return target == path; }, &is_write)) {
            found = true;
            break;
        }
    }
    closedir(processes);
    return found;
}

}  // namespace zv
