#include "support/open_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace zv {

bool writing_under(pid_t pid, const std::string& folder) {
    std::string proc = pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self");
    DIR* fds = opendir((proc + "/fd").c_str());
    if (!fds) return false;
    bool writing = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        std::string fd = entry->d_name;
        char target[PATH_MAX];
        ssize_t length = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        if (length <= static_cast<ssize_t>(folder.size()) || target[folder.size()] != '/' ||
            folder.compare(0, folder.size(), target, folder.size()) != 0)
            continue;
        std::ifstream info(proc + "/fdinfo/" + fd);
        std::string key;
        unsigned flags = 0;
        while (info >> key && key != "flags:") info.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        if (!(info >> std::oct >> flags)) continue;
        if ((flags & O_ACCMODE) == O_WRONLY && !(flags & O_APPEND)) {
            writing = true;
            break;
        }
    }
    closedir(fds);
    return writing;
}

bool group_writing_under(pid_t group, const std::string& folder) {
    DIR* processes = opendir("/proc");
    if (!processes) return false;
    bool writing = false;
    while (dirent* entry = readdir(processes)) {
        char* end;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        // "pid (name) state ppid pgrp ...": the name may hold any character, the last ')' ends it.
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 1));
        std::string state;
        pid_t parent = 0, process_group = 0;
        if (fields >> state >> parent >> process_group && process_group == group &&
            writing_under(static_cast<pid_t>(pid), folder)) {
            writing = true;
            break;
        }
    }
    closedir(processes);
    return writing;
}

}  // namespace zv
