// What a process that a stop ends at once must not leave behind, kept where a thread without the interpreter can
// act on it: the children it started and the files generated for steps still running. A forked child starts with
// none of its parent's.
#pragma once

#include <sys/types.h>

#include <string>

namespace zv::stops::leftovers {

// A child that must not outlive this process. A dbt child leads a process group of its own (dbt and whatever dbt
// starts) and is passed each stop; `passed` counts the stops that came before it (none of them its own).
void add_child(pid_t pid, bool dbt, unsigned passed);
void remove_child(pid_t pid);

void add_file(const std::string& path);
void remove_file(const std::string& path);

// Passes SIGINT to each dbt child's group once for each stop that came, up to `arrivals` (counted as `add_child`
// counts them).
void pass_to_dbt_children(unsigned arrivals);

// Sends `signum` to each dbt child's group (a terminal's stop and continue, which reach only this process's group).
void signal_dbt_children(int signum);

// Removes the files (a folder with what it holds) and kills the children, a dbt child with its process group.
void clear_up();

}  // namespace zv::stops::leftovers
