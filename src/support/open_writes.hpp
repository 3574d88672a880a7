// Who is in the middle of writing a file: a process that holds it open for writing (a dbt run by hand rewriting an
// artifact in place, which a reader now would read cut). Read from /proc, without the interpreter.
#pragma once

#include <sys/types.h>

#include <string>

namespace zv {

// A process this one may look into that holds the file `path` (its path as the file system has it) open for
// writing, whether or not it appends; 0 when there is none.
pid_t process_writing(const std::string& path);

}  // namespace zv
