#include "support/open_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "support/processes.hpp"

namespace zv {
namespace {

// Whether the descriptor `fd` of the process folder `proc` is open for writing, from its "flags:" line (octal).
bool open_for_writing(const std::string& proc, const std::string& fd) {
    std::optional<std::string> info = read_proc_file(proc + "/fdinfo/" + fd);
    if (!info) return false;  // closed, or the process is gone
    std::istringstream lines(*info);
    std::string key;
    unsigned long flags = 0;
    while (lines >> key)
        if (key == "flags:") return (lines >> std::oct >> flags) && (flags & O_ACCMODE) != O_RDONLY;
    return false;
}

// Whether the process `pid` holds the file `path` open for writing.
bool writes(pid_t pid, const std::string& path) {
    std::string proc = "/proc/" + std::to_string(pid);
    DIR* fds = opendir((proc + "/fd").c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        ssize_t length = readlink((proc + "/fd/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length > 0 && path.compare(0, std::string::npos, target, length) == 0 &&
            open_for_writing(proc, entry->d_name)) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

}  // namespace

pid_t process_writing(const std::string& path) {
    DIR* processes = opendir("/proc");
    if (!processes) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(processes)) {
        char* end;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0 || !writes(static_cast<pid_t>(pid), path)) continue;
        found = static_cast<pid_t>(pid);
        break;
    }
    closedir(processes);
    return found;
}

}  // namespace zv
