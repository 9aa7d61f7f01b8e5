// Pseudo-terminals (real ones, from Linux) and the console's shell started
// "attached" to a simulated jail: the child enters the jail's root
// directory and is recorded as a process of the jail, but nothing confines
// it (see README.md).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // The child reports a failure to start the program through this pipe; a
  // successful exec closes it (close-on-exec) and the parent reads nothing.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  base::UniqueFd rd(fds[0]);
  base::UniqueFd wr(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int step_err = 0;
    int report = wr.get();
    // The agent's signal setup (SIGINT and SIGTERM blocked for its signal
    // thread, SIGPIPE ignored) must not reach the shell: an ignored or
    // blocked signal would stay so across exec. Dispositions first, so no
    // handler of the agent's can run once the mask opens.
    base::ResetSignalsForExec();
    // Nor may the agent's own file-creation mask: what the shell creates in
    // the jail is made as the jail's services expect.
    ::umask(022);
    // Nothing the agent holds open may reach the jail: the terminal becomes
    // 0, 1 and 2 and every other descriptor is closed before the child
    // enters the jail, except the close-on-exec report pipe.
    if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
    if (::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) {
      step_err = errno;
    } else {
      if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
      ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
      if (::chdir(root.c_str()) != 0 || ::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) {
        step_err = errno;
      } else {
        ::execve(path, argv, child_env.data());
        step_err = errno;
      }
    }
    ssize_t ignored = ::write(report, &step_err, sizeof step_err);
    (void)ignored;
    ::_exit(127);
  }
  wr.reset();
  if (int child_err = base::AwaitExec(pid, rd.get()); child_err != 0) {
    errno = child_err;
    return -1;
  }
  (void)store_.Update([&](State& s) {
    if (JailRec* j = s.LiveByJid(jid)) Attach(s, *j, pid, true, path);
  });
  return pid;
}

}  // namespace tarnwick::sim
