// Other processes as /proc shows them, without the interpreter: who holds a lock on a file, who a process descends
// from, what it was started as.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zv {

// The whole content of a file of /proc (small, read without the interpreter), or nothing when it cannot be read:
// a process that ends meanwhile takes its files with it, at any moment of the read.
std::optional<std::string> read_proc_file(const std::string& path);

// What /proc/<pid>/stat says of a process (0: this one), or nothing when it is gone.
struct ProcessStat {
    char state;
    pid_t parent;
    pid_t group;
    unsigned long long started;  // in clock ticks since boot: with the id, names one process for good
};
std::optional<ProcessStat> process_stat(pid_t pid);

// A process by its id and the moment it started, which no later process of the same id shares.
struct ProcessId {
    pid_t pid;
    unsigned long long started;
    bool operator==(const ProcessId&) const = default;
};

// The children of this process that have not been waited for yet: those it started, and those it had when it
// began as a new program (a shell's background job before it exec'd this one).
std::vector<ProcessId> children();

// Whether this process runs under `pid` (its parent, its parent's parent, ...).
bool descends_from(pid_t pid);

// The processes holding a lock (flock or POSIX, granted, not waited for) on the file `inode` of the device `device`
// (an `st_dev`), from /proc/locks; where no lock names that device (a file system whose files report another
// device than their locks do), those on an inode of that number.
std::vector<pid_t> lock_holders(dev_t device, ino_t inode);

// The arguments `pid` was started with (empty when it is gone or not to be read).
std::vector<std::string> command_line(pid_t pid);

}  // namespace zv
