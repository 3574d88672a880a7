// multiprocessing's resource tracker through a stop. dbt and the worker pools make named semaphores, which a
// process of its own (the tracker, in this process's group) unlinks once this process has ended without releasing
// them, saying so on standard error ("leaked semaphore objects"). A stopped command ends by _exit, which skips the
// interpreter's release of them, and may end so from a thread without the interpreter (a second stop, the 10 s
// bound); and a hangup of the group kills the tracker, which blocks only SIGINT and SIGTERM (a tracker started again
// fails, with a traceback, on each semaphore released later, and what it did not know of stays named).
#pragma once

namespace zv::cli {

// From now on a tracker that this process starts starts with SIGHUP blocked too, and the semaphores this process
// makes are noted where a thread without the interpreter can release them.
void keep_resource_tracker_through_hangups();

// Releases the named semaphores this process made, as the interpreter's exit would: before an end by _exit.
void release_semaphores();

// The same from a thread without the interpreter: each semaphore still named is unlinked and the tracker told.
void release_semaphores_at_once();

}  // namespace zv::cli
