// The seam's pseudo-terminals and the console's shell: posix_openpt(2)
// with grantpt/unlockpt, the terminal's number by TIOCGPTN, its window
// size by TIOCSWINSZ, and a child that enters the jail with jail_attach(2)
// before it runs the login shell on the terminal.
#include <sys/param.h>
#include <sys/ioctl.h>
#include <sys/jail.h>
#include <sys/stat.h>
#include <sys/ttycom.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/process.h"
#include "freebsd/host/host.h"

namespace tarnwick::freebsd {
namespace {

static_assert(platform::FB_O_RDWR == O_RDWR && platform::FB_O_NOCTTY == O_NOCTTY &&
              platform::FB_O_CLOEXEC == O_CLOEXEC);

// Whether a live jail has the id: jail_get(2) keyed by it.
bool LiveJail(int jid) {
  int key = jid;
  struct iovec iov[2];
  iov[0].iov_base = const_cast<char*>("jid");
  iov[0].iov_len = sizeof "jid";
  iov[1].iov_base = &key;
  iov[1].iov_len = sizeof key;
  return jid > 0 && ::jail_get(iov, 2, 0) == jid;
}

class FreeBsdTerminals : public platform::Terminals {
 public:
  int posix_openpt(int flags) override {
    if ((flags & ~(O_RDWR | O_NOCTTY | O_CLOEXEC)) != 0 || !(flags & O_RDWR)) {
      errno = EINVAL;
      return -1;
    }
    base::UniqueFd fd(::posix_openpt(flags));
    if (!fd) return -1;
    // Both are no-ops on FreeBSD, whose terminals are ready when made;
    // POSIX asks for them all the same.
    if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return -1;
    return fd.release();
  }

  int ptsnum(int master, unsigned* number) override {
    if (!number) {
      errno = EFAULT;
      return -1;
    }
    int n = 0;
    if (::ioctl(master, TIOCGPTN, &n) != 0) return -1;
    *number = static_cast<unsigned>(n);
    return 0;
  }

  int set_window_size(int tty, unsigned short rows, unsigned short cols) override {
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    return ::ioctl(tty, TIOCSWINSZ, &size);
  }

  pid_t spawn_in_jail(int jid, const char* path, char* const argv[], char* const envp[], int tty) override {
    if (!path || !argv || !envp || tty < 0 || !LiveJail(jid)) {
      errno = EINVAL;
      return -1;
    }
    // The child reports a failure to start the program through this pipe;
    // a successful exec closes it (close-on-exec) and the parent reads
    // nothing.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    base::UniqueFd rd(fds[0]);
    base::UniqueFd wr(fds[1]);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) Child(jid, path, argv, envp, tty, wr.get());
    wr.reset();
    if (int child_err = base::AwaitExec(pid, rd.get()); child_err != 0) {
      errno = child_err;
      return -1;
    }
    return pid;
  }

 private:
  // The child, with only async-signal-safe calls: every signal back to its
  // default and none blocked (an ignored or blocked signal of the agent's
  // would stay so across exec), mask 022 (FreeBSD's default login
  // class's), the terminal as 0, 1 and 2 and nothing else of the agent's
  // open but the report pipe, then into the jail (jail_attach also makes
  // the jail's root the working directory), a new session with the
  // terminal as its controlling one, and the program.
  [[noreturn]] static void Child(int jid, const char* path, char* const argv[], char* const envp[], int tty,
                                 int report) {
    int step_err = 0;
    base::ResetSignalsForExec();
    ::umask(022);
    if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
    if (::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) {
      step_err = errno;
    } else {
      if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
      ::closefrom(report + 1);
      if (::jail_attach(jid) != 0 || ::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0) {
        step_err = errno;
      } else {
        ::execve(path, argv, envp);
        step_err = errno;
      }
    }
    ssize_t ignored = ::write(report, &step_err, sizeof step_err);
    (void)ignored;
    ::_exit(127);
  }
};

}  // namespace

std::unique_ptr<platform::Terminals> NewTerminals() { return std::make_unique<FreeBsdTerminals>(); }

}  // namespace tarnwick::freebsd
