// What the process runner (process.cpp) shares with the system's own way of
// starting a child: posix_spawn and a pidfd on Linux (process_linux.cpp),
// pdfork and its process descriptor on FreeBSD (process_freebsd.cpp). Not
// part of the interface of process.h.
#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "base/file.h"
#include "base/process.h"

namespace tarnwick::base::detail {

// A started child: its pid, and a descriptor that poll reports ready once
// the child has ended (or an error saying why there is none).
struct Child {
  pid_t pid = -1;
  UniqueFd exit_fd;
  Error watch_error;
};

// Starts `cmd`, its texts checked already, with `argv` and `envp` (its path
// and arguments, and its environment, as null-terminated arrays): /dev/null
// as its standard input and `out_fd`, `err_fd` as its standard output and
// error, in its own process group, with default signal dispositions, an
// empty signal mask, `cmd.umask` for itself alone, `cmd.dir` as its
// directory and no other descriptor open; fills `child`. An error
// ("fork/exec PATH: ...") when it did not start. One definition per system.
Error Spawn(const Command& cmd, char* const argv[], char* const envp[], int out_fd, int err_fd, Child& child);

// A pipe whose ends are close-on-exec and not among 0, 1, 2 (they would be
// if the caller had closed its standard descriptors), so that the child's
// dup2 onto 0-2 always moves them and clears close-on-exec.
Error MakePipe(UniqueFd& read_end, UniqueFd& write_end);

}  // namespace tarnwick::base::detail
