// Pseudo-terminals (real ones, from Linux) and the console's shell started
// "attached" to a simulated jail: the child enters the jail's root
// directory and is recorded as a process of the jail, but nothing confines
// it (see README.md).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "platform/files.h"
#include "sim/host.h"
#include "sim/kernel.h"

namespace tarnwick::sim {

int SimTerminals::posix_openpt(int flags) {
  if ((flags & ~(platform::FB_O_RDWR | platform::FB_O_NOCTTY | platform::FB_O_CLOEXEC)) != 0 ||
      !(flags & platform::FB_O_RDWR)) {
    errno = EINVAL;
    return -1;
  }
  // The store is only asked whether a failure is armed; the terminal is
  // opened with no lock of the store held.
  if (int err = Injected(store_, "posix_openpt")) {
    errno = err;
    return -1;
  }
  int os_flags = O_RDWR | ((flags & platform::FB_O_NOCTTY) ? O_NOCTTY : 0) |
                 ((flags & platform::FB_O_CLOEXEC) ? O_CLOEXEC : 0);
  base::UniqueFd fd(::posix_openpt(os_flags));
  if (!fd) return -1;
  // Linux locks a new terminal until unlockpt; FreeBSD has no such step.
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return -1;
  return fd.release();
}

int SimTerminals::ptsnum(int master, unsigned* number) {
  if (!number) {
    errno = EFAULT;
    return -1;
  }
  unsigned n = 0;
  if (::ioctl(master, TIOCGPTN, &n) != 0) return -1;
  *number = n;
  return 0;
}

int SimTerminals::set_window_size(int tty, unsigned short rows, unsigned short cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  return ::ioctl(tty, TIOCSWINSZ, &size);
}

pid_t SimTerminals::spawn_in_jail(int jid, const char* path, char* const argv[],
                                  char* const envp[], int tty) {
  if (!path || !argv || !envp || tty < 0) {
    errno = EINVAL;
    return -1;
  }
  // The store's lock is held only to read the jail and, once the child
  // runs, to record it: never across the fork, the exec or a wait.
  if (int err = Injected(store_, "spawn_in_jail")) {
    errno = err;
    return -1;
  }
  std::string root;
  base::Error e = store_.Read([&](const State& s) {
    if (const JailRec* j = s.LiveByJid(jid)) root = j->path;
  });
  if (e) return StoreFailure(e, false);
  if (root.empty()) {
    errno = EINVAL;
    return -1;
  }
  // The shell and all it starts carry the jail's marker.
  std::vector<std::string> env_text;
  const std::string marker_prefix = std::string(kJailEnv) + "=";
  for (char* const* v = envp; *v; ++v) {
    if (!std::string_view(*v).starts_with(marker_prefix)) env_text.emplace_back(*v);
  }
  env_text.push_back(marker_prefix + JailMarker(jid, store_.dir()));
  std::vector<char*> child_env;
  for (std::string& v : env_text) child_env.push_back(v.data());
  child_env.push_back(nullptr);
  // Only the jail's root is entered: nothing confines the shell here.
  const pid_t pid = base::SpawnOnTerminal(path, argv, child_env.data(), tty, [&root] {
    return ::chdir(root.c_str()) != 0 ? errno : 0;
  });
  if (pid < 0) return -1;
  (void)store_.Update([&](State& s) {
    if (JailRec* j = s.LiveByJid(jid)) Attach(s, *j, pid, true, path);
  });
  return pid;
}

}  // namespace tarnwick::sim
