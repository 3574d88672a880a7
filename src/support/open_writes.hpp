// Whether a process is in the middle of writing a file: one it holds open for writing, not appending (a file
// rewritten in place, as dbt writes its artifacts, which a stop now would leave cut, and which a reader now would
// read cut; a database file is open for reading and writing, a log for appending). Read from /proc, without the
// interpreter.
#pragma once

#include <sys/types.h>

#include <string>

namespace zv {

// Whether the process `pid` (0: this one) holds a file under `folder` (its path as the file system has it, no
// trailing separator) open so.
bool writing_under(pid_t pid, const std::string& folder);

// Whether a process of the process group `group` does.
bool group_writing_under(pid_t group, const std::string& folder);

// Whether every process of the process group `group` is stopped (or has ended): what it holds open then stays so
// until it is continued.
bool group_stopped(pid_t group);

// A process this one may look into that holds the file `path` (its path as the file system has it) open for
// writing, whether or not it appends; 0 when there is none.
pid_t process_writing(const std::string& path);

}  // namespace zv
