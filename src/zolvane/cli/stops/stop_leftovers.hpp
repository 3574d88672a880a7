// What a process that a stop ends at once must not leave behind, kept where a thread without the interpreter can
// act on it: the children it started, the files generated for steps still running, and the target folder of dbt's
// run, whose files open for writing are awaited first. A forked child starts with none of its parent's.
#pragma once

#include <sys/types.h>

#include <string>

namespace zv::stops::leftovers {

// A child that must not outlive this process. A dbt child leads a process group of its own (dbt and whatever dbt
// starts), writes to `folder` and is passed each stop; `passed` counts the stops that came before it (none of them
// its own).
void add_child(pid_t pid, bool dbt, const std::string& folder, unsigned passed);
void remove_child(pid_t pid);

void add_file(const std::string& path);
void remove_file(const std::string& path);

// The target folder of the dbt run in this process (empty when there is none); returns the one it replaces.
std::string set_dbt_folder(const std::string& folder);
std::string dbt_folder();

// Passes SIGINT to each dbt child's group once for the stops that came up to `arrivals` (counted as `add_child`
// counts them), at a moment when none of the group's processes holds a file of its target folder open for
// writing: a group that does is left to go on, and `interrupt_withheld` is true until a later call passes it (at
// the latest 5 seconds after the first call found it due).
void pass_to_dbt_children(unsigned arrivals);
bool interrupt_withheld();

// Sends `signum` to each dbt child's group (a terminal's stop and continue, which reach only this process's group).
void signal_dbt_children(int signum);

// Whether neither dbt in this process nor any dbt child's group holds a file of its target folder open for
// writing. When so, the groups are left stopped, so that `clear_up` kills them before they begin a write; when
// not, they go on.
bool dbt_between_writes();

// Removes the files (a folder with what it holds) and kills the children, a dbt child with its process group.
void clear_up();

}  // namespace zv::stops::leftovers
