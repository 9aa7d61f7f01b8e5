// Pseudo-terminals and the console's shell: posix_openpt(2), the terminal
// number of a master (ioctl TIOCGPTN), its window size (TIOCSWINSZ), and
// starting a program attached to a
// jail in a new session with the terminal as its controlling terminal.
//
// The terminal's other side is opened by its path, "/dev/pts/" and the
// number, with the ordinary open(2): that path exists on Linux as on
// FreeBSD. A master returned by posix_openpt is ready for that open (on
// Linux it is already unlocked, as FreeBSD has no lock to take).
#pragma once

#include <sys/types.h>

#include "platform/files.h"  // the FB_O_* flags of posix_openpt

namespace tarnwick::platform {

class Terminals {
 public:
  virtual ~Terminals() = default;

  // A new pseudo-terminal master. `flags`: FB_O_RDWR, optionally
  // FB_O_NOCTTY and FB_O_CLOEXEC (files.h). A descriptor, or -1 with errno.
  virtual int posix_openpt(int flags) = 0;

  // The number N of the master's terminal (/dev/pts/N): 0, or -1 with errno.
  virtual int ptsnum(int master, unsigned* number) = 0;

  // Sets the window size of the terminal open on `tty` (ioctl TIOCSWINSZ),
  // as the program on it reads it: `rows` lines of `cols` columns (no
  // pixel sizes). 0, or -1 with errno.
  virtual int set_window_size(int tty, unsigned short rows, unsigned short cols) = 0;

  // Starts `path` with `argv` and exactly the environment `envp` (both
  // null-terminated) in a child process that enters the jail `jid` (as
  // jail_attach does), starts a new session, makes `tty` its standard
  // input, output and error and its controlling terminal, and then runs
  // the program. No other descriptor of the caller reaches the jail: the
  // child closes every descriptor above 2 before it enters the jail. The
  // program starts with an empty signal mask and every signal at its
  // default disposition, whatever the calling thread had blocked or ignored,
  // and with the file-creation mask 022 (FreeBSD's default login class's),
  // whatever the caller's own.
  // Returns the child's process id, or -1 with errno: EINVAL when no live
  // jail has the id (checked before the child starts), or the error of
  // starting the program.
  virtual pid_t spawn_in_jail(int jid, const char* path, char* const argv[], char* const envp[],
                              int tty) = 0;
};

}  // namespace tarnwick::platform
