// The console's shell: "/bin/sh -i" inside a jail on a new pseudo-terminal,
// seen as a byte stream over the terminal's master side.
//
// Threading: Read and Write may run on two threads at once; Stop may be
// called from any thread at any time and wakes both; Close is called once,
// after Read and Write have returned for good.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/terminal.h"

namespace tarnwick::console {

class ShellStream {
 public:
  virtual ~ShellStream() = default;
  // Reads at least one byte up to `n`; 0 once the shell side has ended
  // (the shell and everything else holding its terminal are gone) or after
  // Stop.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Writes all of `data`; fails once the shell side has ended or after Stop.
  virtual base::Error Write(std::string_view data) = 0;
  // Kills the shell (SIGKILL) and wakes any Read or Write; idempotent.
  virtual void Stop() = 0;
  // Stops, closes the terminal and reaps the shell.
  virtual base::Error Close() = 0;
};

// Starts a shell for the jail `jid`: the seam through which the console
// broker starts its shells.
using Shell = std::function<base::Result<std::unique_ptr<ShellStream>>(int jid)>;

// The failure of every refusal of the console: "no console". Callers cannot
// tell its causes apart, on purpose.
const base::Error& ErrNoConsole();

// The system's console shell over `terminals`: a non-positive jail id, a
// terminal that cannot be opened or a shell that cannot start gives
// ErrNoConsole(). The terminal is 80 columns by 24 lines. The shell's environment is exactly PATH, HOME, TERM and PS1
// (nothing of the agent's own); the child starts with no descriptor of the
// agent's besides the terminal, an empty signal mask, every signal at its
// default disposition and the file-creation mask 022 (the platform's spawn
// promises all three).
Shell Login(platform::Terminals& terminals);

// A shell stream over a terminal master already connected to the process
// `pid` (owned from here on: Close kills and reaps it).
std::unique_ptr<ShellStream> PtyStream(int master, pid_t pid);

}  // namespace tarnwick::console
